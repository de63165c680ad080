-- A few rows of every kind, written as any release's schema takes them: users, a teacher and students, a
-- picture, two classes, sections, groups, memberships with and without a group, and recorded assistants (one
-- whose address a user has, which the schema's triggers turn into a class_assistant row, and one not yet).
INSERT INTO "user" (email, name, picture) VALUES
  ('teacher@uni.example', 'Tea Cher', ''),
  ('ann@students.uni.example', 'Ann Lee', 'https://pictures.example/ann'),
  ('bob@students.uni.example', 'Bob Roe', ''),
  ('tay@students.uni.example', 'Tay Ay', '');
INSERT INTO teacher (user_id) VALUES (1);
INSERT INTO student (user_id, student_id) VALUES (2, '6500001'), (3, '6500002'), (4, '6500009');
INSERT INTO picture (path) VALUES ('0f3a.gif');
INSERT INTO class (course_id, name, semester, year, picture_id, creator_user_id) VALUES
  (261101, 'Programming I', 1, 2026, 1, 1),
  (261102, 'Programming II', 2, 2026, NULL, 1);
INSERT INTO section (class_id, section_number) VALUES (1, 1), (1, 2), (2, 1);
INSERT INTO "group" (class_id, group_name) VALUES (1, 'A'), (2, 'A');
INSERT INTO class_student (class_id, user_id, section_id, group_id) VALUES (1, 2, 1, 1), (1, 3, 2, NULL), (2, 2, 3, 2);
UPDATE class_student SET withdrawn = true WHERE class_id = 2 AND user_id = 2;
INSERT INTO assistant (class_id, email) VALUES (1, 'tay@students.uni.example'), (2, 'later@students.uni.example');
