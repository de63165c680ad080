-- The benchmark's data: one teacher who created 500 classes; each class has 2 sections, 4 groups, 40 members and 2
-- assistants (recorded by address, so the schema's triggers make them assistants; the first is the leader). Class
-- ids are 1 to 500 in a fresh database. Rows are linked by address and number, not by presumed ids.
\set ON_ERROR_STOP on
BEGIN;
INSERT INTO "user" (email, name, picture) VALUES ('teacher@uni.example', 'Tea Cher', 'https://pic.example/teacher.jpg');
INSERT INTO teacher SELECT id FROM "user" WHERE email = 'teacher@uni.example';
INSERT INTO class (course_id, name, semester, year, creator_user_id)
  SELECT 261000 + c, 'Course ' || c, 1 + c % 2, 2024, (SELECT id FROM "user" WHERE email = 'teacher@uni.example')
  FROM generate_series(1, 500) AS c ORDER BY c;
INSERT INTO section (class_id, section_number) SELECT id, s FROM class, generate_series(1, 2) AS s;
INSERT INTO "group" (class_id, group_name) SELECT id, 'Group ' || g FROM class, generate_series(1, 4) AS g;
-- Students 1 to 20000 are members, 40 per class; 20001 to 21000 are the assistants.
INSERT INTO "user" (email, name, picture)
  SELECT format('s%s@students.uni.example', n), format('Firstname%s Lastname%s', n, n),
         format('https://pic.example/u/%s.jpg', n)
  FROM generate_series(1, 21000) AS n;
INSERT INTO student (user_id, student_id)
  SELECT id, (6400000000 + id)::text FROM "user" WHERE email LIKE 's%@students.uni.example';
INSERT INTO class_student (class_id, user_id, section_id, group_id)
  SELECT c.id, u.id, s.id, g.id
  FROM generate_series(1, 20000) AS n
  JOIN class c ON c.course_id = 261000 + (n - 1) / 40 + 1
  JOIN "user" u ON u.email = format('s%s@students.uni.example', n)
  JOIN section s ON s.class_id = c.id AND s.section_number = 1 + n % 2
  JOIN "group" g ON g.class_id = c.id AND g.group_name = 'Group ' || (1 + n % 4);
INSERT INTO assistant (class_id, email)
  SELECT c.id, format('s%s@students.uni.example', 20000 + 2 * (c.course_id - 261000) - k)
  FROM class c, generate_series(0, 1) AS k;
UPDATE class_assistant ca SET is_leader = true
  FROM class c, "user" u
  WHERE ca.class_id = c.id AND ca.user_id = u.id
    AND u.email = format('s%s@students.uni.example', 20000 + 2 * (c.course_id - 261000));
COMMIT;
VACUUM ANALYZE;
