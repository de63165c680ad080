-- The README's hand-made upgrade of a database of the first release, before migrations: memberships tied to
-- their class, its references added NOT VALID as it advised for a large roster table, and not validated yet.
BEGIN;
ALTER TABLE section ADD CONSTRAINT section_id_class_id_key UNIQUE (id, class_id);
ALTER TABLE "group" ADD CONSTRAINT group_id_class_id_key UNIQUE (id, class_id);
ALTER TABLE class_student
  DROP CONSTRAINT class_student_section_id_fkey,
  DROP CONSTRAINT class_student_group_id_fkey,
  ADD CONSTRAINT class_student_section_in_class_fkey FOREIGN KEY (section_id, class_id)
    REFERENCES section (id, class_id) NOT VALID,
  ADD CONSTRAINT class_student_group_in_class_fkey FOREIGN KEY (group_id, class_id)
    REFERENCES "group" (id, class_id) NOT VALID;
COMMIT;
