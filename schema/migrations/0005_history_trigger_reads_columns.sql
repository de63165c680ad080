-- The history trigger reads a row's class and its key within the class from the row's own columns, not through
-- its jsonb, which costs every recorded change less; and history loses its index by a row's key
-- (history_entity_idx), which every recorded change paid for and only an undo's check for later changes read:
-- that check reads the class's later changes by history_class_operation_idx instead.
--
-- One function still serves the four tables; it branches on the table, each branch planned for its table only,
-- so the triggers lose the arguments that named the columns. The index and the arguments may already be gone
-- from a database brought up to date by hand before migrations were recorded, hence IF EXISTS and CREATE OR
-- REPLACE throughout.

DROP INDEX IF EXISTS history_entity_idx;

-- The triggers are per row: the service changes one row per statement, and a row trigger costs such a statement
-- less than a statement trigger's transition tables do (measured with bench/history/import_cost), and nothing
-- at all for a statement that changes no row. One function serves the four tables; it reads the row's class and
-- its key within the class from the row's own columns (which columns those are depends on the table), as a
-- trip through the row's jsonb costs every recorded change more. An update that leaves the row as it was is not
-- recorded (the WHEN clause); one that changes the row's class or key is recorded as the old key's delete and
-- the new key's insert, so each key's history stays whole.
CREATE OR REPLACE FUNCTION record_history() RETURNS trigger
LANGUAGE plpgsql AS $$
DECLARE
  op bigint := nullif(current_setting('rollbook.operation', true), '')::bigint;  -- history_operation()'s fast path
  old_class bigint;
  new_class bigint;
  old_key text;
  new_key text;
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
      VALUES (op, old_class, TG_TABLE_NAME, old_key, to_jsonb(OLD), NULL),
             (op, new_class, TG_TABLE_NAME, new_key, NULL, to_jsonb(NEW));
  ELSE
    INSERT INTO history (operation_id, class_id, entity, entity_key, before, after)
      VALUES (op, coalesce(new_class, old_class), TG_TABLE_NAME, coalesce(new_key, old_key), to_jsonb(OLD),
              to_jsonb(NEW));
  END IF;
  RETURN NULL;
END;
$$;

CREATE OR REPLACE TRIGGER class_student_history AFTER INSERT OR DELETE ON class_student
  FOR EACH ROW EXECUTE FUNCTION record_history();
CREATE OR REPLACE TRIGGER class_student_history_update AFTER UPDATE ON class_student
  FOR EACH ROW WHEN (OLD IS DISTINCT FROM NEW) EXECUTE FUNCTION record_history();
CREATE OR REPLACE TRIGGER class_assistant_history AFTER INSERT OR DELETE ON class_assistant
  FOR EACH ROW EXECUTE FUNCTION record_history();
CREATE OR REPLACE TRIGGER class_assistant_history_update AFTER UPDATE ON class_assistant
  FOR EACH ROW WHEN (OLD IS DISTINCT FROM NEW) EXECUTE FUNCTION record_history();
CREATE OR REPLACE TRIGGER assistant_history AFTER INSERT OR DELETE ON assistant
  FOR EACH ROW EXECUTE FUNCTION record_history();
CREATE OR REPLACE TRIGGER assistant_history_update AFTER UPDATE ON assistant
  FOR EACH ROW WHEN (OLD IS DISTINCT FROM NEW) EXECUTE FUNCTION record_history();
CREATE OR REPLACE TRIGGER class_history AFTER INSERT OR DELETE ON class
  FOR EACH ROW EXECUTE FUNCTION record_history();
CREATE OR REPLACE TRIGGER class_history_update AFTER UPDATE ON class
  FOR EACH ROW WHEN (OLD IS DISTINCT FROM NEW) EXECUTE FUNCTION record_history();
