-- The README's hand-made move to the cheaper history trigger, before migrations: record_history replaced and
-- history_entity_idx dropped in one transaction, the triggers' old arguments left in place.
BEGIN; DROP INDEX history_entity_idx;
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
COMMIT;
