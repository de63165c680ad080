-- The README's hand-made addition of history to a database, before migrations: the part of the schema of its
-- time (tests/scripts/schema_releases/3_history.sql) from the line "-- History:" to the end, in one transaction.
BEGIN;
-- History: every change to a class's roster, its staff or the class itself, recorded by triggers in the
-- transaction that makes it, so no writer (the service or an outside tool) can change a recorded table without
-- its change being recorded, and a change that rolls back leaves no history either.
--
-- The changes of one request form one operation: who made them (the acting user), by which route, and when. The
-- service says who and which route before its first write, in settings of its connection:
--   rollbook.actor   the acting user's id
--   rollbook.route   the route, e.g. 'PATCH /v1/class'
--   rollbook.undoes  the operation that an undo reverts
-- set with set_config(..., true) for the rest of one transaction, or with set_config(..., false) together with
-- rollbook.scope = 'session' for a run of transactions on one held connection (a roster import commits each
-- statement on its own, and is one operation all the same); the service clears them when the run ends. An
-- outside tool sets none of them: its operation has no actor and no route, one operation per transaction.
--
-- The first recorded change creates the operation and keeps its id in rollbook.operation, in the same scope, so
-- every later change of the transaction (or of the run) joins it. A request that changes nothing creates none.

-- One operation per request that changed something (or per transaction of an outside tool).
CREATE TABLE operation (
  id            bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  at            timestamptz NOT NULL DEFAULT now(),
  actor_user_id bigint REFERENCES "user" (id),         -- NULL: an outside tool
  route         text,                                   -- e.g. 'PATCH /v1/class'; NULL: an outside tool
  undoes        bigint REFERENCES operation (id)        -- set on the operation that an undo records
);

-- One row per changed row of class_student, class_assistant, assistant or class, and per class whose picture
-- row changed. before and after are the whole row as it was and as it became (NULL for an insert and for a
-- delete); the readers resolve the ids in them (section, group, user, picture) when they show them.
CREATE TABLE history (
  id           bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  operation_id bigint NOT NULL REFERENCES operation (id),
  class_id     bigint NOT NULL,      -- no reference: classes are never deleted, and history must outlive a row
  entity       text NOT NULL CHECK (entity IN ('class_student', 'class_assistant', 'assistant', 'class', 'picture')),
  entity_key   text NOT NULL,        -- the row within its class: user_id for class_student and class_assistant,
                                     -- email for assistant, the class id for class and picture
  before       jsonb,                -- to_jsonb(OLD); NULL for an insert
  after        jsonb,                -- to_jsonb(NEW); NULL for a delete
  CHECK (before IS NOT NULL OR after IS NOT NULL)
);

-- A class's operations newest first (the history listing, keyset-paged by operation id), which also finds an
-- operation's rows in a class (an undo's own); a row's changes in order (an undo's check for later changes).
-- Every reader names the class, so no index by operation alone: each index costs every recorded change.
CREATE INDEX history_class_operation_idx ON history (class_id, operation_id DESC);
CREATE INDEX history_entity_idx ON history (class_id, entity, entity_key, operation_id);

-- The current operation's id, created on the first call of a transaction (or of a run, see above).
CREATE FUNCTION history_operation() RETURNS bigint
LANGUAGE plpgsql AS $$
DECLARE
  op bigint := nullif(current_setting('rollbook.operation', true), '')::bigint;
BEGIN
  IF op IS NULL THEN
    INSERT INTO operation (actor_user_id, route, undoes)
      VALUES (nullif(current_setting('rollbook.actor', true), '')::bigint,
              nullif(current_setting('rollbook.route', true), ''),
              nullif(current_setting('rollbook.undoes', true), '')::bigint)
      RETURNING id INTO op;
    -- In a failed transaction the server undoes this setting with the row, so an id is never kept for an
    -- operation that was rolled back.
    PERFORM set_config('rollbook.operation', op::text,
                       coalesce(current_setting('rollbook.scope', true), '') <> 'session');
  END IF;
  RETURN op;
END;
$$;

-- The triggers are per row: the service changes one row per statement, and a row trigger costs such a statement
-- less than a statement trigger's transition tables do (measured with bench/history/import_cost), and nothing
-- at all for a statement that changes no row. One function serves the four tables, told by its arguments which
-- columns hold the row's class and its key within the class. An update that leaves the row as it was is not
-- recorded (the WHEN clause); one that changes the row's class or key is recorded as the old key's delete and
-- the new key's insert, so each key's history stays whole.
CREATE FUNCTION record_history() RETURNS trigger
LANGUAGE plpgsql AS $$
DECLARE
  op bigint := nullif(current_setting('rollbook.operation', true), '')::bigint;  -- history_operation()'s fast path
  before_row jsonb;
  after_row jsonb;
BEGIN
  IF op IS NULL THEN
    op := history_operation();
  END IF;
  IF TG_OP <> 'INSERT' THEN
    before_row := to_jsonb(OLD);
  END IF;
  IF TG_OP <> 'DELETE' THEN
    after_row := to_jsonb(NEW);
  END IF;
  IF TG_OP = 'UPDATE' AND (before_row ->> TG_ARGV[0] IS DISTINCT FROM after_row ->> TG_ARGV[0]
                           OR before_row ->> TG_ARGV[1] IS DISTINCT FROM after_row ->> TG_ARGV[1]) THEN
    INSERT INTO history (operation_id, class_id, entity, entity_key, before, after)
      VALUES (op, (before_row ->> TG_ARGV[0])::bigint, TG_TABLE_NAME, before_row ->> TG_ARGV[1], before_row, NULL),
             (op, (after_row ->> TG_ARGV[0])::bigint, TG_TABLE_NAME, after_row ->> TG_ARGV[1], NULL, after_row);
  ELSE
    INSERT INTO history (operation_id, class_id, entity, entity_key, before, after)
      VALUES (op, (coalesce(after_row, before_row) ->> TG_ARGV[0])::bigint, TG_TABLE_NAME,
              coalesce(after_row, before_row) ->> TG_ARGV[1], before_row, after_row);
  END IF;
  RETURN NULL;
END;
$$;

-- picture: an update of a picture row is a change of the picture of each class that shows it. The service
-- updates a picture row exactly when it replaces the picture's file, even when the name stays the same, so
-- every replacement is recorded, as a change of the picture's path (equal before and after when the file
-- kept its name). A new picture row belongs to no class yet: the class's own change records it.
CREATE FUNCTION picture_history() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
  INSERT INTO history (operation_id, class_id, entity, entity_key, before, after)
    SELECT history_operation(), c.id, 'picture', c.id::text, to_jsonb(OLD), to_jsonb(NEW)
      FROM class AS c WHERE c.picture_id = NEW.id;
  RETURN NULL;
END;
$$;

-- The arguments: the column of the row's class, then the column of its key within the class.
CREATE TRIGGER class_student_history AFTER INSERT OR DELETE ON class_student
  FOR EACH ROW EXECUTE FUNCTION record_history('class_id', 'user_id');
CREATE TRIGGER class_student_history_update AFTER UPDATE ON class_student
  FOR EACH ROW WHEN (OLD IS DISTINCT FROM NEW) EXECUTE FUNCTION record_history('class_id', 'user_id');
CREATE TRIGGER class_assistant_history AFTER INSERT OR DELETE ON class_assistant
  FOR EACH ROW EXECUTE FUNCTION record_history('class_id', 'user_id');
CREATE TRIGGER class_assistant_history_update AFTER UPDATE ON class_assistant
  FOR EACH ROW WHEN (OLD IS DISTINCT FROM NEW) EXECUTE FUNCTION record_history('class_id', 'user_id');
CREATE TRIGGER assistant_history AFTER INSERT OR DELETE ON assistant
  FOR EACH ROW EXECUTE FUNCTION record_history('class_id', 'email');
CREATE TRIGGER assistant_history_update AFTER UPDATE ON assistant
  FOR EACH ROW WHEN (OLD IS DISTINCT FROM NEW) EXECUTE FUNCTION record_history('class_id', 'email');
CREATE TRIGGER class_history AFTER INSERT OR DELETE ON class
  FOR EACH ROW EXECUTE FUNCTION record_history('id', 'id');
CREATE TRIGGER class_history_update AFTER UPDATE ON class
  FOR EACH ROW WHEN (OLD IS DISTINCT FROM NEW) EXECUTE FUNCTION record_history('id', 'id');
CREATE TRIGGER picture_history AFTER UPDATE ON picture
  FOR EACH ROW EXECUTE FUNCTION picture_history();

COMMIT;
