-- The schema keeps the keys the service assumes, keeps every membership's section and group inside its class,
-- links recorded assistants (assistant) to assistants as users (class_assistant), and records the history of
-- rosters, staff and classes. The service's own statements are run by the integration tests against this
-- schema; the statements here are the shapes that the checks need. Runs in one transaction that is rolled back.
BEGIN;

-- Starts from empty tables whatever ran before; the rollback brings the rows back.
TRUNCATE "user", student, teacher, admin, picture, class, section, "group", class_student, class_assistant,
  assistant, operation, history, class_feed, class_feed_head, class_feed_open RESTART IDENTITY;

-- expect_error(what, statement, SQLSTATE): the statement must fail with exactly that SQLSTATE.
CREATE FUNCTION pg_temp.expect_error(what text, stmt text, code text) RETURNS void
LANGUAGE plpgsql AS $$
BEGIN
  BEGIN
    EXECUTE stmt;
  EXCEPTION WHEN OTHERS THEN
    IF SQLSTATE = code THEN
      RETURN;
    END IF;
    RAISE EXCEPTION '%: expected SQLSTATE %, got % (%)', what, code, SQLSTATE, SQLERRM;
  END;
  RAISE EXCEPTION '%: succeeded, expected SQLSTATE %', what, code;
END;
$$;

-- Fixture: three classes of one teacher, a section and a group in the first, and a few users.
CREATE TEMP TABLE fx (name text PRIMARY KEY, id bigint NOT NULL);
DO $$
DECLARE
  teacher_id bigint;
  class_a bigint;
  class_b bigint;
  class_c bigint;
BEGIN
  INSERT INTO "user" (email, name, picture) VALUES ('teacher@u.example', 'Tea Cher', 'p') RETURNING id INTO teacher_id;
  INSERT INTO teacher (user_id) VALUES (teacher_id);
  INSERT INTO "class" (course_id, name, semester, year, picture_id, creator_user_id)
    VALUES (101, 'A', 1, 2024, NULL, teacher_id) RETURNING id INTO class_a;
  INSERT INTO "class" (course_id, name, semester, year, picture_id, creator_user_id)
    VALUES (102, 'B', 2, 2024, NULL, teacher_id) RETURNING id INTO class_b;
  INSERT INTO "class" (course_id, name, semester, year, picture_id, creator_user_id)
    VALUES (103, 'C', 1, 2025, NULL, teacher_id) RETURNING id INTO class_c;
  INSERT INTO fx VALUES ('teacher', teacher_id), ('class_a', class_a), ('class_b', class_b), ('class_c', class_c);
  WITH s AS (INSERT INTO section (class_id, section_number) VALUES (class_a, 1) RETURNING id)
    INSERT INTO fx SELECT 'section_a1', id FROM s;
  WITH g AS (INSERT INTO "group" (class_id, group_name) VALUES (class_a, 'X') RETURNING id)
    INSERT INTO fx SELECT 'group_ax', id FROM g;
END;
$$;

-- The reserved words: the tables are named user and group, and only the quoted names reach them (unquoted, user
-- is the current_user function, which has no column id, and group a syntax error).
DO $$
BEGIN
  ASSERT to_regclass('"user"') IS NOT NULL AND to_regclass('"group"') IS NOT NULL, 'tables "user" and "group"';
  PERFORM pg_temp.expect_error('unquoted user', 'SELECT id FROM user', '42703');
  PERFORM pg_temp.expect_error('unquoted group', 'SELECT id FROM group', '42601');
END;
$$;

-- The keys the look-up-then-insert pairs assume: a second row with the same key fails, while a row that differs in
-- one part of a composite key (another class) is accepted.
DO $$
DECLARE
  a bigint := (SELECT id FROM fx WHERE name = 'class_a');
  b bigint := (SELECT id FROM fx WHERE name = 'class_b');
  sec bigint := (SELECT id FROM fx WHERE name = 'section_a1');
  sec_b bigint;
  u bigint;
  c record;
BEGIN
  INSERT INTO "user" (email, name, picture) VALUES ('key@u.example', 'K', '') RETURNING id INTO u;
  INSERT INTO student (user_id, student_id) VALUES (u, '600000001');
  INSERT INTO teacher (user_id) VALUES (u);
  INSERT INTO admin (user_id) VALUES (u);
  INSERT INTO class_student (class_id, user_id, section_id, group_id) VALUES (a, u, sec, NULL);
  INSERT INTO class_assistant (class_id, user_id) VALUES (a, u);
  INSERT INTO assistant (class_id, email) VALUES (a, 'key@u.example');

  FOR c IN
    SELECT * FROM (VALUES
      ('"user".email',    $q$INSERT INTO "user" (email, name, picture) VALUES ('key@u.example', 'K2', '')$q$),
      ('student.user_id', format('INSERT INTO student (user_id, student_id) VALUES (%s, %L)', u, '600000002')),
      ('teacher.user_id', format('INSERT INTO teacher (user_id) VALUES (%s)', u)),
      ('admin.user_id',   format('INSERT INTO admin (user_id) VALUES (%s)', u)),
      ('section',         format('INSERT INTO section (class_id, section_number) VALUES (%s, 1)', a)),
      ('"group"',         format($q$INSERT INTO "group" (class_id, group_name) VALUES (%s, 'X')$q$, a)),
      ('class_student',   format('INSERT INTO class_student (class_id, user_id, section_id) VALUES (%s, %s, %s)', a, u, sec)),
      ('class_assistant', format('INSERT INTO class_assistant (class_id, user_id) VALUES (%s, %s)', a, u)),
      ('assistant',       format($q$INSERT INTO assistant (class_id, email) VALUES (%s, 'key@u.example')$q$, a))
    ) AS t(key, stmt)
  LOOP
    PERFORM pg_temp.expect_error('duplicate ' || c.key, c.stmt, '23505');
  END LOOP;

  -- The same section number, group name, member and address in another class are other keys.
  INSERT INTO section (class_id, section_number) VALUES (b, 1) RETURNING id INTO sec_b;
  INSERT INTO "group" (class_id, group_name) VALUES (b, 'X');
  INSERT INTO class_student (class_id, user_id, section_id) VALUES (b, u, sec_b);
  INSERT INTO assistant (class_id, email) VALUES (b, 'key@u.example');
  -- Text keys compare byte for byte: another letter case is another user and another group.
  INSERT INTO "user" (email, name, picture) VALUES ('Key@u.example', 'K3', '');
  INSERT INTO "group" (class_id, group_name) VALUES (a, 'x');
END;
$$;

-- A membership's section and group belong to its class. Every write that would pair a membership with
-- another class's section or group is refused as a reference to no row is (23503): inserting it, pointing an
-- existing row at it, moving the row to another class, and moving a section or group that has members. A NULL
-- group is no group and passes (the references match simply).
DO $$
DECLARE
  a bigint := (SELECT id FROM fx WHERE name = 'class_a');
  cc bigint := (SELECT id FROM fx WHERE name = 'class_c');
  sec_a bigint := (SELECT id FROM fx WHERE name = 'section_a1');
  grp_a bigint := (SELECT id FROM fx WHERE name = 'group_ax');
  sec_c bigint;
  grp_c bigint;
  u bigint;
  v bigint;
  row_id bigint;
  c record;
BEGIN
  INSERT INTO section (class_id, section_number) VALUES (cc, 7) RETURNING id INTO sec_c;
  INSERT INTO "group" (class_id, group_name) VALUES (cc, 'G') RETURNING id INTO grp_c;
  INSERT INTO "user" (email, name, picture) VALUES ('cross@u.example', 'Cross', '') RETURNING id INTO u;
  INSERT INTO "user" (email, name, picture) VALUES ('cross2@u.example', 'Cross 2', '') RETURNING id INTO v;
  INSERT INTO class_student (class_id, user_id, section_id, group_id) VALUES (cc, u, sec_c, NULL)
    RETURNING id INTO row_id;
  ASSERT (SELECT group_id IS NULL FROM class_student WHERE id = row_id), 'membership without a group';

  FOR c IN
    SELECT * FROM (VALUES
      ('insert with a section of another class',
       format('INSERT INTO class_student (class_id, user_id, section_id) VALUES (%s, %s, %s)', cc, v, sec_a)),
      ('insert with a group of another class',
       format('INSERT INTO class_student (class_id, user_id, section_id, group_id) VALUES (%s, %s, %s, %s)',
              cc, v, sec_c, grp_a)),
      ('insert with both of another class',
       format('INSERT INTO class_student (class_id, user_id, section_id, group_id) VALUES (%s, %s, %s, %s)',
              cc, v, sec_a, grp_a)),
      ('section of another class', format('UPDATE class_student SET section_id = %s WHERE id = %s', sec_a, row_id)),
      ('group of another class', format('UPDATE class_student SET group_id = %s WHERE id = %s', grp_a, row_id)),
      ('membership moved to another class',
       format('UPDATE class_student SET class_id = %s WHERE id = %s', a, row_id)),
      ('section with members moved to another class',
       format('UPDATE section SET class_id = %s WHERE id = %s', a, sec_c)),
      ('section with members removed', format('DELETE FROM section WHERE id = %s', sec_c))
    ) AS t(what, stmt)
  LOOP
    PERFORM pg_temp.expect_error(c.what, c.stmt, '23503');
  END LOOP;

  -- The class's own group is accepted, and then that group cannot leave the class either.
  UPDATE class_student SET group_id = grp_c WHERE id = row_id;
  PERFORM pg_temp.expect_error('group with members moved to another class',
    format('UPDATE "group" SET class_id = %s WHERE id = %s', a, grp_c), '23503');
  ASSERT (SELECT (class_id, section_id, group_id) = (cc, sec_c, grp_c) FROM class_student WHERE id = row_id),
    'membership unchanged';
  ASSERT NOT EXISTS(SELECT 1 FROM class_student WHERE user_id = v), 'no crossing row inserted';
END;
$$;

-- Defaults and optional columns: a class without a picture, a member without a group, and a membership row that
-- reads back enrolled, though no insert names withdrawn.
DO $$
DECLARE
  a bigint := (SELECT id FROM fx WHERE name = 'class_a');
  sec bigint := (SELECT id FROM fx WHERE name = 'section_a1');
  u bigint;
  got record;
BEGIN
  INSERT INTO "user" (email, name, picture) VALUES ('member@u.example', 'Mem Ber', '') RETURNING id INTO u;
  INSERT INTO class_student (class_id, user_id, section_id, group_id) VALUES (a, u, sec, NULL);
  SELECT withdrawn, group_id INTO got FROM class_student WHERE class_id = a AND user_id = u;
  ASSERT got.withdrawn IS FALSE AND got.group_id IS NULL, format('new membership row: %s', got);
  ASSERT (SELECT picture FROM "user" WHERE id = u) = '', 'imported user picture';
  ASSERT (SELECT picture_id IS NULL FROM class WHERE id = a), 'class without picture';
  SELECT picture.path, picture.id INTO got FROM class LEFT JOIN picture ON picture.id = class.picture_id
   WHERE class.id = a;
  ASSERT got.path IS NULL AND got.id IS NULL, 'picture of a class without picture';
END;
$$;

-- The roster edit passes section and group as untyped text: a number that names no row and a text that is no
-- number both fail the update, and a valid one is stored.
PREPARE edit_membership AS
  UPDATE class_student SET section_id = $1, group_id = $2, withdrawn = $3 WHERE id = $4 AND class_id = $5;
DO $$
DECLARE
  a bigint := (SELECT id FROM fx WHERE name = 'class_a');
  sec bigint := (SELECT id FROM fx WHERE name = 'section_a1');
  grp bigint := (SELECT id FROM fx WHERE name = 'group_ax');
  row_id bigint := (SELECT cs.id FROM class_student cs JOIN "user" u ON u.id = cs.user_id
                    WHERE u.email = 'member@u.example');
BEGIN
  PERFORM pg_temp.expect_error('section that names no row',
    format('EXECUTE edit_membership(%L, %L, %L, %L, %L)', '999999999', grp, 'true', row_id, a), '23503');
  PERFORM pg_temp.expect_error('section that is no number',
    format('EXECUTE edit_membership(%L, %L, %L, %L, %L)', '12a', grp, 'true', row_id, a), '22P02');
  EXECUTE format('EXECUTE edit_membership(%L, %L, %L, %L, %L)', sec::text, grp::text, 'true', row_id, a);
  ASSERT (SELECT withdrawn AND group_id = grp FROM class_student WHERE id = row_id), 'roster edit stored';
END;
$$;

-- assistant -> class_assistant: recording an address links the user who has it, in both orders of arrival, and
-- withdrawing it unlinks that user from that class only.
DO $$
DECLARE
  a bigint := (SELECT id FROM fx WHERE name = 'class_a');
  b bigint := (SELECT id FROM fx WHERE name = 'class_b');
  c bigint := (SELECT id FROM fx WHERE name = 'class_c');
  ann bigint;
  bob bigint;
  cid bigint;
  n int;
BEGIN
  -- Recorded after the user exists: linked, not a leader.
  INSERT INTO "user" (email, name, picture) VALUES ('ann@u.example', 'Ann', '') RETURNING id INTO ann;
  INSERT INTO assistant (class_id, email) VALUES (a, 'ann@u.example') ON CONFLICT DO NOTHING;
  ASSERT (SELECT is_leader FROM class_assistant WHERE class_id = a AND user_id = ann) IS FALSE, 'ann linked to A';

  -- An outside tool makes her the leader; recording her again (ON CONFLICT DO NOTHING) keeps one row of each and
  -- leaves the leader mark alone.
  UPDATE class_assistant SET is_leader = true WHERE class_id = a AND user_id = ann;
  INSERT INTO assistant (class_id, email) VALUES (a, 'ann@u.example') ON CONFLICT DO NOTHING;
  ASSERT (SELECT count(*) FROM assistant WHERE class_id = a AND email = 'ann@u.example') = 1, 'one assistant row';
  ASSERT (SELECT is_leader FROM class_assistant WHERE class_id = a AND user_id = ann), 'leader kept';

  -- A row that an outside tool wrote before the address was recorded is tolerated and kept as it is.
  INSERT INTO class_assistant (class_id, user_id, is_leader) VALUES (b, ann, true);
  INSERT INTO assistant (class_id, email) VALUES (b, 'ann@u.example') ON CONFLICT DO NOTHING;
  ASSERT (SELECT is_leader FROM class_assistant WHERE class_id = b AND user_id = ann), 'existing row kept';

  -- Recorded before anyone has the address: nobody is linked until a user with exactly that address is created,
  -- who is then linked to every class recorded. An address in another letter case is another address.
  INSERT INTO assistant (class_id, email) VALUES (a, 'bob@u.example') ON CONFLICT DO NOTHING;
  INSERT INTO assistant (class_id, email) VALUES (b, 'bob@u.example') ON CONFLICT DO NOTHING;
  INSERT INTO assistant (class_id, email) VALUES (c, 'Bob@u.example') ON CONFLICT DO NOTHING;
  INSERT INTO assistant (class_id, email) VALUES (c, 'Ann@u.example') ON CONFLICT DO NOTHING;
  ASSERT NOT EXISTS(SELECT 1 FROM class_assistant WHERE class_id = c), 'nobody linked to C';
  ASSERT (SELECT count(*) FROM class_assistant ca JOIN "user" u ON u.id = ca.user_id
          WHERE u.email = 'bob@u.example') = 0, 'bob not linked before he exists';
  INSERT INTO "user" (email, name, picture) VALUES ('bob@u.example', 'Bob', '') RETURNING id INTO bob;
  ASSERT (SELECT array_agg(class_id ORDER BY class_id) FROM class_assistant WHERE user_id = bob AND NOT is_leader)
         = ARRAY[a, b], 'bob linked to A and B on creation';

  -- Withdrawing bob from A removes his A row only; ann's row in A stays.
  DELETE FROM assistant WHERE class_id = a AND email = 'bob@u.example';
  ASSERT (SELECT array_agg(class_id) FROM class_assistant WHERE user_id = bob) = ARRAY[b], 'bob unlinked from A';
  ASSERT EXISTS(SELECT 1 FROM class_assistant WHERE class_id = a AND user_id = ann), 'ann still in A';

  -- Withdrawing an address that nobody has, or that was never recorded, changes nothing.
  SELECT count(*) INTO n FROM class_assistant;
  DELETE FROM assistant WHERE class_id = c AND email = 'Ann@u.example';
  DELETE FROM assistant WHERE class_id = a AND email = 'never@u.example';
  ASSERT (SELECT count(*) FROM class_assistant) = n, 'withdrawing an unknown address';

  -- Several users created by one statement are each linked.
  INSERT INTO assistant (class_id, email) VALUES (a, 'cy@u.example'), (a, 'di@u.example');
  INSERT INTO "user" (email, name, picture) VALUES ('cy@u.example', 'Cy', ''), ('di@u.example', 'Di', '');
  ASSERT (SELECT count(*) FROM class_assistant ca JOIN "user" u ON u.id = ca.user_id
          WHERE ca.class_id = a AND u.email IN ('cy@u.example', 'di@u.example')) = 2, 'bulk insert linked';
END;
$$;

-- Changes that only outside tools make: a user's new address counts as the old one leaving and the new one
-- arriving; an edited assistant row as withdrawing the old pair and recording the new one.
DO $$
DECLARE
  a bigint := (SELECT id FROM fx WHERE name = 'class_a');
  b bigint := (SELECT id FROM fx WHERE name = 'class_b');
  c bigint := (SELECT id FROM fx WHERE name = 'class_c');
  eve bigint;
BEGIN
  INSERT INTO "user" (email, name, picture) VALUES ('eve@u.example', 'Eve', '') RETURNING id INTO eve;
  INSERT INTO assistant (class_id, email) VALUES (a, 'eve@u.example'), (b, 'eve@u.example'),
                                                 (b, 'eve2@u.example'), (c, 'eve2@u.example');
  UPDATE class_assistant SET is_leader = true WHERE class_id = b AND user_id = eve;

  -- A: recorded under the old address only, goes. B: under both, stays with its mark. C: new address only, comes.
  UPDATE "user" SET email = 'eve2@u.example' WHERE id = eve;
  ASSERT (SELECT array_agg(class_id ORDER BY class_id) FROM class_assistant WHERE user_id = eve) = ARRAY[b, c],
    'eve relinked after her address changed';
  ASSERT (SELECT is_leader FROM class_assistant WHERE class_id = b AND user_id = eve), 'leader kept on B';

  -- An update of another column, or one that changes nothing, leaves the links alone.
  UPDATE "user" SET picture = 'new' WHERE id = eve;
  UPDATE assistant SET email = email WHERE class_id = b AND email = 'eve2@u.example';
  ASSERT (SELECT is_leader FROM class_assistant WHERE class_id = b AND user_id = eve), 'no-op updates';

  -- Moving the C recording to A moves the link.
  UPDATE assistant SET class_id = a WHERE class_id = c AND email = 'eve2@u.example';
  ASSERT (SELECT array_agg(class_id ORDER BY class_id) FROM class_assistant WHERE user_id = eve) = ARRAY[a, b],
    'eve moved from C to A';
END;
$$;


-- History: every change to a membership, an assistant (by address and by user), a class or its picture is
-- recorded in the transaction that makes it, under one operation per transaction, with the writer's settings
-- (none here: an outside tool). A statement or an update that changes nothing records nothing, and a change that
-- is rolled back takes its history and its operation with it. Each part below starts a fresh operation the way a
-- new transaction would, by clearing rollbook.operation.
DO $$
DECLARE
  a bigint := (SELECT id FROM fx WHERE name = 'class_a');
  b bigint := (SELECT id FROM fx WHERE name = 'class_b');
  sec bigint := (SELECT id FROM fx WHERE name = 'section_a1');
  grp bigint := (SELECT id FROM fx WHERE name = 'group_ax');
  sec2 bigint;
  u1 bigint;
  u2 bigint;
  u3 bigint;
  cs bigint;
  pic bigint;
  op bigint;
  rows_seen text[];
BEGIN
  DELETE FROM history;
  DELETE FROM operation;
  INSERT INTO section (class_id, section_number) VALUES (a, 2) RETURNING id INTO sec2;
  INSERT INTO "user" (email, name, picture) VALUES ('h1@u.example', 'H1', '') RETURNING id INTO u1;
  INSERT INTO "user" (email, name, picture) VALUES ('h2@u.example', 'H2', '') RETURNING id INTO u2;
  INSERT INTO "user" (email, name, picture) VALUES ('h3@u.example', 'H3', '') RETURNING id INTO u3;
  ASSERT (SELECT count(*) FROM history) = 0, 'users, sections and groups are not recorded';

  -- Insert, update, an update to the same values, delete: three changes, one operation, no actor or route.
  PERFORM set_config('rollbook.operation', '', true);
  INSERT INTO class_student (class_id, user_id, section_id, group_id) VALUES (a, u1, sec, grp) RETURNING id INTO cs;
  UPDATE class_student SET section_id = sec2 WHERE id = cs;
  UPDATE class_student SET section_id = sec2, withdrawn = false WHERE id = cs;
  DELETE FROM class_student WHERE id = cs;
  ASSERT (SELECT count(*) FROM operation) = 1, 'one operation for the transaction';
  SELECT id INTO op FROM operation;
  ASSERT (SELECT actor_user_id IS NULL AND route IS NULL AND undoes IS NULL AND at IS NOT NULL FROM operation),
    'an outside operation has no actor and no route';
  SELECT array_agg(format('%s %s %s %s %s', entity, entity_key, class_id, coalesce(before ->> 'section_id', '-'),
                          coalesce(after ->> 'section_id', '-'))
                   ORDER BY id) INTO rows_seen FROM history WHERE operation_id = op;
  ASSERT rows_seen = ARRAY[format('class_student %s %s - %s', u1, a, sec),
                           format('class_student %s %s %s %s', u1, a, sec, sec2),
                           format('class_student %s %s %s -', u1, a, sec2)],
    format('insert, update, delete recorded: %s', rows_seen);
  ASSERT (SELECT after FROM history WHERE operation_id = op ORDER BY id LIMIT 1) =
         jsonb_build_object('id', cs, 'class_id', a, 'user_id', u1, 'section_id', sec, 'group_id', grp, 'withdrawn', false),
    'the whole row is recorded';

  -- Statements that change no row (or only to the same values) create no operation.
  PERFORM set_config('rollbook.operation', '', true);
  INSERT INTO class_student (class_id, user_id, section_id) VALUES (a, u2, sec);
  PERFORM set_config('rollbook.operation', '', true);
  DELETE FROM history WHERE operation_id > op;
  DELETE FROM operation WHERE id > op;
  UPDATE class_student SET withdrawn = withdrawn WHERE class_id = a;
  UPDATE class_student SET withdrawn = true WHERE false;
  DELETE FROM class_student WHERE user_id = u3;
  INSERT INTO class_student (class_id, user_id, section_id) SELECT a, u3, sec WHERE false;
  UPDATE class SET name = name WHERE id = a;
  INSERT INTO assistant (class_id, email) VALUES (a, 'h2@u.example'), (a, 'h2@u.example') ON CONFLICT DO NOTHING;
  ASSERT (SELECT count(*) FROM operation) = 2, 'the recording made one operation';
  DELETE FROM history WHERE operation_id > op;
  DELETE FROM operation WHERE id > op;
  PERFORM set_config('rollbook.operation', '', true);
  INSERT INTO assistant (class_id, email) VALUES (a, 'h2@u.example') ON CONFLICT DO NOTHING;
  UPDATE class_assistant SET is_leader = is_leader;
  ASSERT (SELECT count(*) FROM operation) = 1, 'no-op statements record nothing';

  -- The writer's settings name the actor and route; a bulk statement records every row under one operation.
  PERFORM set_config('rollbook.operation', '', true);
  PERFORM set_config('rollbook.actor', u3::text, true), set_config('rollbook.route', 'PATCH /v1/class', true);
  UPDATE class_student SET withdrawn = true WHERE class_id = a;
  INSERT INTO class_student (class_id, user_id, section_id) VALUES (b, u1, (SELECT id FROM section WHERE class_id = b LIMIT 1))
    ON CONFLICT DO NOTHING;
  SELECT max(id) INTO op FROM operation;
  ASSERT (SELECT actor_user_id = u3 AND route = 'PATCH /v1/class' FROM operation WHERE id = op), 'actor and route';
  ASSERT (SELECT count(*) FROM history WHERE operation_id = op) =
         (SELECT count(*) FROM class_student WHERE class_id = a), 'every member of the bulk update';
  PERFORM set_config('rollbook.actor', '', true), set_config('rollbook.route', '', true);

  -- A failing statement takes its history, its operation and the operation's id with it.
  PERFORM set_config('rollbook.operation', '', true);
  BEGIN
    INSERT INTO class_student (class_id, user_id, section_id) VALUES (a, u3, sec), (a, u3, sec);
  EXCEPTION WHEN unique_violation THEN
    NULL;
  END;
  ASSERT coalesce(current_setting('rollbook.operation', true), '') = '', 'no operation kept after the failure';
  ASSERT NOT EXISTS (SELECT 1 FROM history WHERE entity_key = u3::text AND entity = 'class_student'),
    'no history of the failed insert';
  ASSERT (SELECT count(*) FROM operation WHERE id > op) = 0, 'no operation of the failed insert';

  -- Assistants: the address, then the user it links, each under its key; a user's key changing is the old
  -- key's delete and the new key's insert.
  DELETE FROM history;
  DELETE FROM operation;
  PERFORM set_config('rollbook.operation', '', true);
  INSERT INTO assistant (class_id, email) VALUES (b, 'h3@u.example');
  UPDATE class_assistant SET user_id = u1 WHERE class_id = b AND user_id = u3;
  SELECT array_agg(format('%s %s %s %s', entity, entity_key, before IS NULL, after IS NULL) ORDER BY id)
    INTO rows_seen FROM history;
  ASSERT rows_seen = ARRAY['assistant h3@u.example t f', format('class_assistant %s t f', u3),
                           format('class_assistant %s f t', u3), format('class_assistant %s t f', u1)],
    format('assistant changes: %s', rows_seen);
  ASSERT (SELECT count(DISTINCT operation_id) FROM history) = 1, 'one operation';

  -- The class row, and its picture row: a picture change is recorded for each class that shows it.
  DELETE FROM history;
  DELETE FROM operation;
  PERFORM set_config('rollbook.operation', '', true);
  INSERT INTO picture (path) VALUES ('p.png') RETURNING id INTO pic;
  UPDATE class SET picture_id = pic WHERE id IN (a, b);
  UPDATE picture SET path = 'p.jpg' WHERE id = pic;
  SELECT array_agg(format('%s %s %s %s %s', entity, entity_key, class_id, coalesce(before ->> 'picture_id', before ->> 'path', '-'),
                          coalesce(after ->> 'path', after ->> 'picture_id'))
                   ORDER BY class_id, id) INTO rows_seen FROM history;
  ASSERT rows_seen = ARRAY[format('class %s %s - %s', a, a, pic), format('picture %s %s p.png p.jpg', a, a),
                           format('class %s %s - %s', b, b, pic), format('picture %s %s p.png p.jpg', b, b)],
    format('class and picture changes: %s', rows_seen);
  PERFORM set_config('rollbook.operation', '', true);
END;
$$;

ROLLBACK;
