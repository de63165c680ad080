-- enrol_floor.sql's three statements sent in one pipeline. pgbench (15) puts a sync point only at \endpipeline, so
-- the three statements are one transaction per row here, where the service gives each its own sync point and commit.
\set id random(10000000000, 9999999999999)
\set s :sec + random(0, 1)
\set g :grp + random(0, 3)
\startpipeline
INSERT INTO "user" (email, name, picture) SELECT :id || '@students.uni.example', 'Student ' || :id, '' WHERE NOT EXISTS (SELECT 1 FROM "user" WHERE email = :id || '@students.uni.example') ON CONFLICT (email) DO NOTHING;
INSERT INTO student (user_id, student_id) SELECT id, :id FROM "user" WHERE email = :id || '@students.uni.example' ON CONFLICT (user_id) DO NOTHING;
INSERT INTO class_student (class_id, user_id, section_id, group_id) SELECT :cid, u.id, :s, :g FROM "user" u WHERE u.email = :id || '@students.uni.example' AND EXISTS (SELECT 1 FROM student WHERE user_id = u.id);
\endpipeline
