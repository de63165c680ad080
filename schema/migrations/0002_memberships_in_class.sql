-- A membership's section and group belong to its class: the references pair each id with the row's class_id,
-- so the database refuses a section or group of another class from any writer, as it refuses one that does not
-- exist. The references match simply (the default): a NULL group_id skips the group's check, which is what
-- "no group" means.
--
-- The new references are added NOT VALID: they hold for every row written from now on, and checking the rows
-- already there is left to 0003_validate_memberships_in_class, in a transaction of its own that does not block
-- writes. A membership whose section or group belongs to another class makes that step fail, naming the
-- reference; such rows are found with
--   SELECT cs.id, cs.class_id, cs.user_id, s.class_id AS section_class, g.class_id AS group_class
--     FROM class_student cs JOIN section s ON s.id = cs.section_id LEFT JOIN "group" g ON g.id = cs.group_id
--    WHERE s.class_id <> cs.class_id OR g.class_id <> cs.class_id;
-- and each is moved to a section or group of its own class, or removed, before `rollbook migrate` runs again.

-- What a membership's section and group refer to.
ALTER TABLE section ADD CONSTRAINT section_id_class_id_key UNIQUE (id, class_id);
ALTER TABLE "group" ADD CONSTRAINT group_id_class_id_key UNIQUE (id, class_id);

ALTER TABLE class_student
  DROP CONSTRAINT class_student_section_id_fkey,
  DROP CONSTRAINT class_student_group_id_fkey,
  ADD CONSTRAINT class_student_section_in_class_fkey FOREIGN KEY (section_id, class_id)
    REFERENCES section (id, class_id) NOT VALID,
  ADD CONSTRAINT class_student_group_in_class_fkey FOREIGN KEY (group_id, class_id)
    REFERENCES "group" (id, class_id) NOT VALID;
