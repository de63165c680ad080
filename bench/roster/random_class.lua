-- wrk script: each request asks for a random class of the 500 seeded, with the token in the Authentication header.
-- Arguments after "--": the path up to the class id (e.g. "/v1/student?class_id="), then the access token. A
-- path that does not end in "=" already names its class and is asked as it is.
local path
local random

function init(args)
  path = args[1]
  random = path:sub(-1) == "="
  wrk.headers["Authentication"] = "Bearer " .. args[2]
  -- Each wrk thread has its own Lua state: seed each differently.
  math.randomseed(os.time() + tonumber(tostring({}):match("0x(%x+)") or "0", 16) % 1000003)
end

function request()
  if random then
    return wrk.format("GET", path .. math.random(1, 500))
  end
  return wrk.format("GET", path)
end
