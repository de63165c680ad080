-- wrk script: each request asks for a random class of the 500 seeded, with the token in the Authentication header.
-- Arguments after "--": the path up to the class id (e.g. "/v1/student?class_id="), then the header's value.
local path

function init(args)
  path = args[1]
  wrk.headers["Authentication"] = args[2]
  -- Each wrk thread has its own Lua state: seed each differently.
  math.randomseed(os.time() + tonumber(tostring({}):match("0x(%x+)") or "0", 16) % 1000003)
end

function request()
  return wrk.format("GET", path .. math.random(1, 500))
end
