-- Checks the memberships already there against the references that 0002_memberships_in_class added. VALIDATE
-- CONSTRAINT reads every row of class_student while writes go on (it takes a lock that only other schema
-- changes wait for), which matters on a large roster table. A row whose section or group belongs to another
-- class fails this step and names the reference: see 0002_memberships_in_class for the query that lists them.

ALTER TABLE class_student VALIDATE CONSTRAINT class_student_section_in_class_fkey;
ALTER TABLE class_student VALIDATE CONSTRAINT class_student_group_in_class_fkey;
