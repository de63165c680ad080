-- One roster row of an import as the database sees it: the three enrolment statements of
-- models/class/class_model.cpp (kEnrolUserSql, kEnrolStudentSql, kEnrolClassStudentSql), each its own transaction.
-- The address is made in SQL from a numeric id, as pgbench variables are numbers; the run passes the class (cid), its
-- first section (sec) and its first group (grp) with -D. Ids are drawn from a range of 10^13, so that 100,000 rows
-- repeat one with a chance of about 1 in 2,000; the service's rosters use ids below 10^10.
\set id random(10000000000, 9999999999999)
\set s :sec + random(0, 1)
\set g :grp + random(0, 3)
INSERT INTO "user" (email, name, picture) SELECT :id || '@students.uni.example', 'Student ' || :id, '' WHERE NOT EXISTS (SELECT 1 FROM "user" WHERE email = :id || '@students.uni.example') ON CONFLICT (email) DO NOTHING;
INSERT INTO student (user_id, student_id) SELECT id, :id FROM "user" WHERE email = :id || '@students.uni.example' ON CONFLICT (user_id) DO NOTHING;
INSERT INTO class_student (class_id, user_id, section_id, group_id) SELECT :cid, u.id, :s, :g FROM "user" u WHERE u.email = :id || '@students.uni.example' AND EXISTS (SELECT 1 FROM student WHERE user_id = u.id);
