-- The version of a database whose schema was made before migrations were recorded (it has no
-- schema_migrations table), told by its shape; `rollbook migrate` records the migrations up to it as applied
-- and applies the rest. One row: the version, and a problem that stops the adoption (NULL when there is none).
--
--   no table of ours                                      0: an empty database, which gets every migration
--   the first release's tables, single-column references  1  0001_baseline (with or without the indexes of
--                                                            0006_class_list_indexes, which then makes sure)
--   the references that pair section and group with the   2  0002_memberships_in_class, when either is still
--   membership's class                                       NOT VALID (added by hand and not yet checked)
--                                                         3  0003_validate_memberships_in_class, when both are
--                                                            checked
--   history (the history table)                           4  0004_history
--   record_history reading the row's own columns, no      5  0005_history_trigger_reads_columns
--   history_entity_idx, triggers without arguments
--
-- A history whose record_history still read its jsonb, kept history_entity_idx or has triggers with the old
-- arguments (a database brought up to date by hand) is at 4: 0005 completes it. Shapes that no version had
-- (some tables missing, one of the two references, history without the references) stop the adoption, so that
-- nothing is ever created over a schema that is not understood.
WITH tables AS (
  SELECT count(to_regclass(format('%I', name))) AS present, count(*) AS wanted
    FROM unnest(ARRAY['user', 'student', 'teacher', 'admin', 'picture', 'class', 'section', 'group',
                      'class_student', 'class_assistant', 'assistant']) AS name
), refs AS (
  SELECT count(*) AS present, coalesce(bool_and(convalidated), false) AS checked
    FROM pg_constraint
   WHERE conrelid = to_regclass('class_student')
     AND conname IN ('class_student_section_in_class_fkey', 'class_student_group_in_class_fkey')
), history AS (
  SELECT to_regclass('history') IS NOT NULL AS present,
         to_regproc('record_history') IS NOT NULL AS has_function,
         coalesce((SELECT prosrc NOT LIKE '%TG_ARGV%' FROM pg_proc WHERE oid = to_regproc('record_history')), false)
           AND to_regclass('history_entity_idx') IS NULL
           AND NOT EXISTS (SELECT 1 FROM pg_trigger WHERE tgfoid = to_regproc('record_history') AND tgnargs > 0)
           AS reads_columns
)
SELECT CASE
         WHEN tables.present = 0 THEN 0
         WHEN tables.present < tables.wanted OR refs.present = 1 THEN NULL
         WHEN NOT history.present THEN CASE WHEN refs.present = 0 THEN 1 WHEN NOT refs.checked THEN 2 ELSE 3 END
         WHEN refs.present = 0 OR NOT refs.checked OR NOT history.has_function THEN NULL
         WHEN history.reads_columns THEN 5
         ELSE 4
       END AS version,
       CASE
         WHEN tables.present = 0 THEN NULL
         WHEN tables.present < tables.wanted THEN
           format('%s of the %s tables of the first release are missing', tables.wanted - tables.present,
                  tables.wanted)
         WHEN refs.present = 1 THEN
           'class_student has only one of class_student_section_in_class_fkey and class_student_group_in_class_fkey'
         WHEN history.present AND refs.present = 0 THEN
           'history is recorded but class_student still has its single-column references to section and group'
         WHEN history.present AND NOT refs.checked THEN
           'history is recorded but a reference of class_student is NOT VALID: run ALTER TABLE class_student '
           'VALIDATE CONSTRAINT for class_student_section_in_class_fkey and class_student_group_in_class_fkey'
         WHEN history.present AND NOT history.has_function THEN
           'history is recorded by triggers without record_history, which no released version had'
       END AS problem
  FROM tables, refs, history;
