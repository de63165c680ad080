-- The change feed: each class's committed changes in the order they committed, as a numbered list that a
-- reader can follow (GET /v1/class/changes), with a notification on channel rollbook_feed (the class's id as
-- payload) that wakes the readers. The server sends a notification only when its transaction commits, so a
-- change that rolls back is never announced; and what a reader sends is always read from class_feed, so a lost
-- notification costs it time, never an entry.
--
-- An entry is one step of an operation in one class: the changes that one transaction recorded for the class,
-- or, for a held connection's run of commits (a roster import, which commits row by row and is one operation),
-- the whole run. A request that writes in several steps (a picture, the class's fields, then its roster) may
-- make several entries of one operation, each with the changes of its own step: no change is in two entries.
--
-- Positions follow commit order. Operation and history ids are taken when a change is made, so a long import
-- begun before a short edit has the lower ids and commits after it; a reader that had taken the edit would
-- never look below it again. An entry's position is therefore taken at the very end of its transaction (a
-- deferred trigger, or the statement that ends a run), under the lock of the class's row of class_feed_head,
-- which the transaction holds until it has committed: the next entry of the class can only be numbered once
-- this one is visible, so no reader can ever see a position before one below it.

-- IF NOT EXISTS, CREATE OR REPLACE, and the trigger dropped before it is made: applying the migration again (its
-- record lost) changes nothing.

-- The newest position of each class's feed (none: the feed is empty, at 0).
CREATE TABLE IF NOT EXISTS class_feed_head (
  class_id bigint PRIMARY KEY,
  position bigint NOT NULL
);

CREATE TABLE IF NOT EXISTS class_feed (
  class_id     bigint NOT NULL,
  position     bigint NOT NULL,
  operation_id bigint NOT NULL REFERENCES operation (id),
  first_change bigint NOT NULL,  -- the entry's changes: the operation's history rows in the class
  last_change  bigint NOT NULL,  -- with ids from first_change to last_change
  added        bigint NOT NULL,  -- rows inserted
  removed      bigint NOT NULL,  -- rows deleted
  moved        bigint NOT NULL,  -- members whose section or group changed
  changed      bigint NOT NULL,  -- every other update
  PRIMARY KEY (class_id, position)
);

-- Steps not yet numbered: a transaction's until it commits, a run's until it ends. The first change of a step
-- adds its row here; a run's row names the connection (backend) that runs it, so that a run whose service
-- went away before ending it is still numbered (feed_close_abandoned).
CREATE TABLE IF NOT EXISTS class_feed_open (
  xact          xid8 NOT NULL,
  class_id      bigint NOT NULL,
  operation_id  bigint NOT NULL,
  first_change  bigint NOT NULL,
  backend_pid   integer,        -- a run's: its connection's server process; NULL for a transaction's
  backend_start timestamptz,    -- ... and when that process began (a pid may be used again)
  PRIMARY KEY (xact, class_id, operation_id)
);

-- Numbers one step: its changes counted, the class's next position taken (and locked until the commit), the
-- entry added, and its class notified.
CREATE OR REPLACE FUNCTION feed_publish(in_class bigint, in_operation bigint, in_first bigint) RETURNS void
LANGUAGE plpgsql AS $$
DECLARE
  c record;
  next_position bigint;
BEGIN
  SELECT min(id) AS first, max(id) AS last,
         count(*) FILTER (WHERE before IS NULL) AS added,
         count(*) FILTER (WHERE after IS NULL) AS removed,
         count(*) FILTER (WHERE before IS NOT NULL AND after IS NOT NULL AND entity = 'class_student'
                            AND (before -> 'section_id' IS DISTINCT FROM after -> 'section_id'
                                 OR before -> 'group_id' IS DISTINCT FROM after -> 'group_id')) AS moved,
         count(*) FILTER (WHERE before IS NOT NULL AND after IS NOT NULL) AS updated
    INTO c
    FROM history WHERE class_id = in_class AND operation_id = in_operation AND id >= in_first;
  IF c.first IS NULL THEN
    RETURN;
  END IF;
  INSERT INTO class_feed_head AS h (class_id, position) VALUES (in_class, 1)
    ON CONFLICT (class_id) DO UPDATE SET position = h.position + 1
    RETURNING h.position INTO next_position;
  INSERT INTO class_feed (class_id, position, operation_id, first_change, last_change, added, removed, moved,
                          changed)
    VALUES (in_class, next_position, in_operation, c.first, c.last, c.added, c.removed, c.moved,
            c.updated - c.moved);
  PERFORM pg_notify('rollbook_feed', in_class::text);
END;
$$;

-- Numbers one open step and closes it.
CREATE OR REPLACE FUNCTION feed_close(in_xact xid8, in_class bigint, in_operation bigint, in_first bigint)
RETURNS void
LANGUAGE plpgsql AS $$
BEGIN
  DELETE FROM class_feed_open WHERE xact = in_xact AND class_id = in_class AND operation_id = in_operation;
  PERFORM feed_publish(in_class, in_operation, in_first);
END;
$$;

-- Notes the first change of a step in class `in_class` (history row `in_change`); called by the history
-- triggers once per class and transaction (or run), which remember the class in rollbook.feed_class.
CREATE OR REPLACE FUNCTION feed_note(in_class bigint, in_operation bigint, in_change bigint) RETURNS void
LANGUAGE plpgsql AS $$
DECLARE
  run boolean := coalesce(current_setting('rollbook.scope', true), '') = 'session';
BEGIN
  IF run THEN
    INSERT INTO class_feed_open (xact, class_id, operation_id, first_change, backend_pid, backend_start)
      SELECT pg_current_xact_id(), in_class, in_operation, in_change, pid, backend_start
        FROM pg_stat_activity WHERE pid = pg_backend_pid()
      ON CONFLICT DO NOTHING;
  ELSE
    INSERT INTO class_feed_open (xact, class_id, operation_id, first_change)
      VALUES (pg_current_xact_id(), in_class, in_operation, in_change)
      ON CONFLICT DO NOTHING;
  END IF;
  PERFORM set_config('rollbook.feed_class', in_class::text, NOT run);
END;
$$;

-- At the commit of a transaction that noted steps: numbers them all, in class order (so that two transactions
-- that changed the same classes lock their heads in the same order). The first call of the transaction does
-- it; the rest find nothing left. A run's steps wait for its end.
CREATE OR REPLACE FUNCTION feed_close_transaction() RETURNS trigger
LANGUAGE plpgsql AS $$
DECLARE
  step record;
BEGIN
  IF NEW.backend_pid IS NOT NULL THEN
    RETURN NULL;
  END IF;
  FOR step IN SELECT class_id, operation_id, first_change FROM class_feed_open
               WHERE xact = NEW.xact AND backend_pid IS NULL ORDER BY class_id FOR UPDATE LOOP
    PERFORM feed_close(NEW.xact, step.class_id, step.operation_id, step.first_change);
  END LOOP;
  RETURN NULL;
END;
$$;

-- A run's end (the statement that ends a held connection's run, see the service's attribution): numbers the
-- steps that this connection's run noted.
CREATE OR REPLACE FUNCTION feed_close_run() RETURNS void
LANGUAGE plpgsql AS $$
DECLARE
  step record;
BEGIN
  FOR step IN SELECT o.xact, o.class_id, o.operation_id, o.first_change
                FROM class_feed_open AS o JOIN pg_stat_activity AS a ON a.pid = pg_backend_pid()
               WHERE o.backend_pid = a.pid AND o.backend_start = a.backend_start
               ORDER BY o.class_id FOR UPDATE OF o LOOP
    PERFORM feed_close(step.xact, step.class_id, step.operation_id, step.first_change);
  END LOOP;
END;
$$;

-- Numbers the steps of runs whose connection has gone without ending them (its service stopped or failed): what
-- such a run committed is in history, and must reach the feed too. Run now and then by every instance; an open
-- step that another instance is numbering is skipped.
CREATE OR REPLACE FUNCTION feed_close_abandoned() RETURNS void
LANGUAGE plpgsql AS $$
DECLARE
  step record;
BEGIN
  FOR step IN SELECT o.xact, o.class_id, o.operation_id, o.first_change
                FROM class_feed_open AS o
               WHERE o.backend_pid IS NOT NULL
                 AND NOT EXISTS (SELECT FROM pg_stat_activity AS a
                                  WHERE a.pid = o.backend_pid AND a.backend_start = o.backend_start)
               ORDER BY o.class_id FOR UPDATE OF o SKIP LOCKED LOOP
    PERFORM feed_close(step.xact, step.class_id, step.operation_id, step.first_change);
  END LOOP;
END;
$$;

DROP TRIGGER IF EXISTS class_feed_open_close ON class_feed_open;
CREATE CONSTRAINT TRIGGER class_feed_open_close AFTER INSERT ON class_feed_open
  DEFERRABLE INITIALLY DEFERRED FOR EACH ROW EXECUTE FUNCTION feed_close_transaction();

-- The history triggers of 0005, each noting the first change of a step in each class it changes. The class is
-- remembered in rollbook.feed_class (for the transaction, or for a run's session), so each further change of
-- the step costs one read of a setting.
CREATE OR REPLACE FUNCTION record_history() RETURNS trigger
LANGUAGE plpgsql AS $$
DECLARE
  op bigint := nullif(current_setting('rollbook.operation', true), '')::bigint;  -- history_operation()'s fast path
  noted text := current_setting('rollbook.feed_class', true);
  old_class bigint;
  new_class bigint;
  old_key text;
  new_key text;
  change bigint;
BEGIN
  IF op IS NULL THEN
    op := history_operation();
  END IF;
  -- OLD is NULL for an insert and NEW for a delete, and so are the columns read from them. Each branch is
  -- planned for its own table only, so a column that a table lacks is never looked up.
  CASE TG_TABLE_NAME
    WHEN 'class' THEN
      old_class := OLD.id; new_class := NEW.id;
      old_key := old_class; new_key := new_class;
    WHEN 'assistant' THEN
      old_class := OLD.class_id; new_class := NEW.class_id;
      old_key := OLD.email; new_key := NEW.email;
    ELSE  -- class_student, class_assistant
      old_class := OLD.class_id; new_class := NEW.class_id;
      old_key := OLD.user_id; new_key := NEW.user_id;
  END CASE;
  IF TG_OP = 'UPDATE' AND (old_class <> new_class OR old_key <> new_key) THEN
    INSERT INTO history (operation_id, class_id, entity, entity_key, before, after)
      VALUES (op, old_class, TG_TABLE_NAME, old_key, to_jsonb(OLD), NULL) RETURNING id INTO change;
    IF noted IS DISTINCT FROM old_class::text THEN
      PERFORM feed_note(old_class, op, change);
    END IF;
    INSERT INTO history (operation_id, class_id, entity, entity_key, before, after)
      VALUES (op, new_class, TG_TABLE_NAME, new_key, NULL, to_jsonb(NEW)) RETURNING id INTO change;
    PERFORM feed_note(new_class, op, change);
  ELSE
    new_class := coalesce(new_class, old_class);
    INSERT INTO history (operation_id, class_id, entity, entity_key, before, after)
      VALUES (op, new_class, TG_TABLE_NAME, coalesce(new_key, old_key), to_jsonb(OLD), to_jsonb(NEW))
      RETURNING id INTO change;
    IF noted IS DISTINCT FROM new_class::text THEN
      PERFORM feed_note(new_class, op, change);
    END IF;
  END IF;
  RETURN NULL;
END;
$$;

CREATE OR REPLACE FUNCTION picture_history() RETURNS trigger
LANGUAGE plpgsql AS $$
DECLARE
  change record;
BEGIN
  FOR change IN INSERT INTO history (operation_id, class_id, entity, entity_key, before, after)
                  SELECT history_operation(), c.id, 'picture', c.id::text, to_jsonb(OLD), to_jsonb(NEW)
                    FROM class AS c WHERE c.picture_id = NEW.id
                  RETURNING id, operation_id, class_id LOOP
    IF current_setting('rollbook.feed_class', true) IS DISTINCT FROM change.class_id::text THEN
      PERFORM feed_note(change.class_id, change.operation_id, change.id);
    END IF;
  END LOOP;
  RETURN NULL;
END;
$$;
