-- The permission statement answers as asking in turn would: teacher (yes), administrator (yes), not a student (no),
-- a class_assistant row for the class (yes) or none (no). Runs in one transaction that is rolled back.
BEGIN;

-- Starts from empty tables whatever ran before; the rollback brings the rows back.
TRUNCATE "user", student, teacher, admin, picture, class, section, "group", class_student, class_assistant,
  assistant, operation, history, class_feed, class_feed_head, class_feed_open RESTART IDENTITY;

-- The statement exactly as PermissionModel::IsUserTeacherAdminOrAssistant sends it, with untyped parameters.
PREPARE permission AS SELECT EXISTS(SELECT 1 FROM teacher WHERE user_id = $1) OR is_admin_or_student_assistant($1, $2);

-- The four steps one statement at a time: the reference that the single statement must agree with.
CREATE FUNCTION pg_temp.four_steps(uid bigint, cid bigint) RETURNS boolean
LANGUAGE plpgsql AS $$
BEGIN
  IF EXISTS(SELECT 1 FROM teacher WHERE user_id = uid) THEN
    RETURN true;
  END IF;
  IF EXISTS(SELECT 1 FROM admin WHERE user_id = uid) THEN
    RETURN true;
  END IF;
  IF NOT EXISTS(SELECT 1 FROM student WHERE user_id = uid) THEN
    RETURN false;
  END IF;
  RETURN EXISTS(SELECT 1 FROM class_assistant WHERE class_id = cid AND user_id = uid);
END;
$$;

-- One user per kind of caller, with the roles it holds, and the classes they ask about.
CREATE TEMP TABLE caller (name text PRIMARY KEY, is_teacher bool, is_admin bool, is_student bool, assists_a bool,
                          id bigint);
INSERT INTO caller (name, is_teacher, is_admin, is_student, assists_a) VALUES
  ('teacher',         true,  false, false, false),
  ('admin',           false, true,  false, false),
  ('assistant',       false, false, true,  true),
  ('student',         false, false, true,  false),
  ('assistant_only',  false, false, false, true),   -- a class_assistant row but no student row
  ('teacher_student', true,  false, true,  false),
  ('admin_student',   false, true,  true,  false),
  ('nobody',          false, false, false, false);
WITH u AS (
  INSERT INTO "user" (email, name, picture) SELECT name || '@u.example', name, '' FROM caller RETURNING id, name
)
UPDATE caller SET id = u.id FROM u WHERE u.name = caller.name;
INSERT INTO teacher (user_id) SELECT id FROM caller WHERE is_teacher;
INSERT INTO admin (user_id) SELECT id FROM caller WHERE is_admin;
INSERT INTO student (user_id, student_id) SELECT id, '6500' || id FROM caller WHERE is_student;

CREATE TEMP TABLE klass (name text PRIMARY KEY, id bigint);
WITH c AS (
  INSERT INTO "class" (course_id, name, semester, year, picture_id, creator_user_id)
    SELECT 200 + n, 'class ' || n, 1, 2024, NULL, (SELECT id FROM caller WHERE name = 'teacher')
    FROM generate_series(1, 2) AS n
    RETURNING id, name
)
INSERT INTO klass SELECT CASE name WHEN 'class 1' THEN 'A' ELSE 'B' END, id FROM c;
INSERT INTO klass VALUES ('missing', (SELECT max(id) + 1000 FROM class)), ('negative', -1);
INSERT INTO class_assistant (class_id, user_id)
  SELECT (SELECT id FROM klass WHERE name = 'A'), id FROM caller WHERE assists_a;
INSERT INTO caller (name, id) VALUES ('unknown', (SELECT max(id) + 1000 FROM "user"));

DO $$
DECLARE
  c record;
  got boolean;
BEGIN
  FOR c IN
    SELECT t.caller, t.klass, t.want, u.id AS uid, k.id AS cid
    FROM (VALUES
      ('teacher', 'A', true), ('teacher', 'B', true), ('teacher', 'missing', true), ('teacher', 'negative', true),
      ('admin', 'A', true), ('admin', 'missing', true),
      ('assistant', 'A', true), ('assistant', 'B', false), ('assistant', 'missing', false),
      ('student', 'A', false),
      ('assistant_only', 'A', false),
      ('teacher_student', 'A', true), ('teacher_student', 'B', true), ('teacher_student', 'missing', true),
      ('admin_student', 'B', true),
      ('nobody', 'A', false),
      ('unknown', 'A', false)) AS t(caller, klass, want)
    JOIN caller u ON u.name = t.caller
    JOIN klass k ON k.name = t.klass
  LOOP
    -- Parameters go as text, as the service sends them.
    EXECUTE format('EXECUTE permission(%L, %L)', c.uid::text, c.cid::text) INTO got;
    IF got IS DISTINCT FROM c.want THEN
      RAISE EXCEPTION '% on class %: got %, want %', c.caller, c.klass, got, c.want;
    END IF;
    IF got IS DISTINCT FROM pg_temp.four_steps(c.uid, c.cid) THEN
      RAISE EXCEPTION '% on class %: differs from the four steps', c.caller, c.klass;
    END IF;
  END LOOP;
END;
$$;

ROLLBACK;
