-- The undo's reads of history (schema/migrations/0007_undo_reads.sql) give exactly the rows of the queries they
-- were written out as before, for every operation of a fixture that has creations, updates, deletions, address
-- triggers, a picture and later changes; and the server inlines each of them into the statement that calls it,
-- so that the undo's statements are planned as before. Runs in one transaction that is rolled back.
BEGIN;

-- Starts from empty tables whatever ran before; the rollback brings the rows back.
TRUNCATE "user", student, teacher, admin, picture, class, section, "group", class_student, class_assistant,
  assistant, operation, history, class_feed, class_feed_head, class_feed_open RESTART IDENTITY;

-- Each call of pg_temp.op ends the current operation: the next change records a new one, as a new request's does.
CREATE FUNCTION pg_temp.op(route text) RETURNS void
LANGUAGE sql AS $$
  SELECT set_config('rollbook.operation', '', true), set_config('rollbook.route', route, true)
$$;

-- Fixture: a class created with members, an address and a picture; edited (a member moved, withdrawn and
-- removed, an address that a user has withdrawn and another recorded, the class renamed); its members edited
-- again; and its picture replaced.
DO $$
DECLARE
  t bigint;
  u1 bigint;
  u2 bigint;
  u3 bigint;
  ta bigint;
  c bigint;
  s1 bigint;
  s2 bigint;
  g bigint;
  pic bigint;
BEGIN
  INSERT INTO "user" (email, name, picture) VALUES ('t@uni.example', 'T', '') RETURNING id INTO t;
  INSERT INTO teacher (user_id) VALUES (t);
  INSERT INTO "user" (email, name, picture) VALUES ('s1@students.uni.example', 'S1', '') RETURNING id INTO u1;
  INSERT INTO "user" (email, name, picture) VALUES ('s2@students.uni.example', 'S2', '') RETURNING id INTO u2;
  INSERT INTO "user" (email, name, picture) VALUES ('s3@students.uni.example', 'S3', '') RETURNING id INTO u3;
  INSERT INTO "user" (email, name, picture) VALUES ('ta@students.uni.example', 'TA', '') RETURNING id INTO ta;
  INSERT INTO student (user_id, student_id) SELECT id, 's' || id FROM "user" WHERE id <> t;

  PERFORM pg_temp.op('POST /v1/class');
  INSERT INTO picture (path) VALUES ('a.png') RETURNING id INTO pic;
  INSERT INTO class (course_id, name, semester, year, picture_id, creator_user_id)
    VALUES (101, 'A', 1, 2024, pic, t) RETURNING id INTO c;
  INSERT INTO section (class_id, section_number) VALUES (c, 1) RETURNING id INTO s1;
  INSERT INTO section (class_id, section_number) VALUES (c, 2) RETURNING id INTO s2;
  INSERT INTO "group" (class_id, group_name) VALUES (c, 'X') RETURNING id INTO g;
  INSERT INTO class_student (class_id, user_id, section_id, group_id) VALUES (c, u1, s1, g), (c, u2, s1, NULL),
    (c, u3, s2, g);
  INSERT INTO assistant (class_id, email) VALUES (c, 'ta@students.uni.example');  -- makes ta an assistant
  UPDATE class_assistant SET is_leader = true WHERE class_id = c AND user_id = ta;

  PERFORM pg_temp.op('PATCH /v1/class');
  UPDATE class_student SET section_id = s2 WHERE class_id = c AND user_id = u1;
  UPDATE class_student SET withdrawn = true WHERE class_id = c AND user_id = u1;
  DELETE FROM class_student WHERE class_id = c AND user_id = u2;
  DELETE FROM assistant WHERE class_id = c AND email = 'ta@students.uni.example';  -- and ta's class_assistant row
  INSERT INTO assistant (class_id, email) VALUES (c, 'later@uni.example');
  UPDATE class SET name = 'A2' WHERE id = c;

  PERFORM pg_temp.op('PATCH /v1/student');
  UPDATE class_student SET withdrawn = false WHERE class_id = c AND user_id = u1;
  INSERT INTO class_student (class_id, user_id, section_id) VALUES (c, u2, s2);

  PERFORM pg_temp.op('PATCH /v1/class');
  UPDATE picture SET path = 'a.jpg' WHERE id = pic;
  INSERT INTO picture (path) VALUES ('b.png') RETURNING id INTO pic;
  UPDATE class SET picture_id = pic WHERE id = c;
  PERFORM pg_temp.op('');
END;
$$;

-- Each case's query as the undo wrote it out before (`old`) and through the functions (`new`), with %1$s the
-- class and %2$s the operation; both must give the same rows, duplicates counted, for every operation.
CREATE TEMP TABLE undo_case (name text PRIMARY KEY, old text NOT NULL, new text NOT NULL);
INSERT INTO undo_case VALUES
  ('keys', $q$SELECT entity, entity_key FROM history WHERE class_id = %1$s AND operation_id = %2$s$q$,
   $q$SELECT e, k FROM unnest(ARRAY['class_student', 'class_assistant', 'assistant', 'class', 'picture']) AS e
      CROSS JOIN LATERAL undo_keys(%1$s, %2$s, e) AS k$q$),
  ('first changes', $q$SELECT e, f.* FROM unnest(ARRAY['class_student', 'class_assistant', 'assistant', 'class']) AS e
      CROSS JOIN LATERAL (SELECT DISTINCT ON (entity_key) entity_key, before FROM history
        WHERE class_id = %1$s AND operation_id = %2$s AND entity = e ORDER BY entity_key, id) AS f$q$,
   $q$SELECT e, f.* FROM unnest(ARRAY['class_student', 'class_assistant', 'assistant', 'class']) AS e
      CROSS JOIN LATERAL undo_first_changes(%1$s, %2$s, e) AS f$q$),
  ('old memberships', $q$WITH f AS (SELECT DISTINCT ON (entity_key) entity_key, before FROM history
        WHERE class_id = %1$s AND operation_id = %2$s AND entity = 'class_student' ORDER BY entity_key, id)
      SELECT b.* FROM f CROSS JOIN LATERAL jsonb_populate_record(NULL::class_student, f.before) AS b
      WHERE f.before IS NOT NULL$q$,
   $q$SELECT * FROM undo_old_rows(NULL::class_student, %1$s, %2$s, 'class_student')$q$),
  ('old class', $q$WITH f AS (SELECT before FROM history
        WHERE class_id = %1$s AND operation_id = %2$s AND entity = 'class' ORDER BY id LIMIT 1)
      SELECT b.* FROM f CROSS JOIN LATERAL jsonb_populate_record(NULL::class, f.before) AS b
      WHERE f.before IS NOT NULL$q$,
   $q$SELECT * FROM undo_old_rows(NULL::class, %1$s, %2$s, 'class')$q$),
  ('side changes', $q$WITH f AS (SELECT DISTINCT ON (h.entity_key) h.entity_key, h.before FROM history AS h
        WHERE h.class_id = %1$s
          AND h.operation_id = nullif(current_setting('rollbook.operation', true), '')::bigint
          AND h.entity = 'class_assistant' AND NOT EXISTS (SELECT 1 FROM history AS x WHERE x.class_id = %1$s
            AND x.operation_id = %2$s AND x.entity = 'class_assistant' AND x.entity_key = h.entity_key)
        ORDER BY h.entity_key, h.id) SELECT * FROM f$q$,
   $q$SELECT * FROM undo_side_changes(%1$s, %2$s)$q$),
  ('rows', $q$SELECT entity, entity_key, min(id) AS first, entity = 'picture' OR (entity = 'class' AND
        (bool_or(before IS NULL) OR (array_agg(before ORDER BY id) FILTER (WHERE entity = 'class'))[1] - 'picture_id'
          = (array_agg(after ORDER BY id DESC) FILTER (WHERE entity = 'class'))[1] - 'picture_id')) AS kept
      FROM history WHERE class_id = %1$s AND operation_id = %2$s GROUP BY entity, entity_key$q$,
   $q$SELECT * FROM undo_rows(%1$s, %2$s)$q$),
  ('conflicts', $q$WITH k AS (SELECT entity, entity_key, min(id) AS first, entity = 'picture' OR (entity = 'class'
        AND (bool_or(before IS NULL) OR (array_agg(before ORDER BY id) FILTER (WHERE entity = 'class'))[1]
          - 'picture_id' = (array_agg(after ORDER BY id DESC) FILTER (WHERE entity = 'class'))[1] - 'picture_id'))
        AS kept FROM history WHERE class_id = %1$s AND operation_id = %2$s GROUP BY entity, entity_key),
      later AS MATERIALIZED (SELECT id, operation_id, entity, entity_key FROM history WHERE class_id = %1$s
        AND id > (SELECT min(first) FROM k) AND operation_id <> %2$s)
      SELECT h.operation_id, h.entity, h.entity_key, o.route,
        to_char(o.at AT TIME ZONE 'UTC', 'YYYY-MM-DD"T"HH24:MI:SS.US"Z"')
      FROM k JOIN later AS h ON h.entity = k.entity AND h.entity_key = k.entity_key AND h.id > k.first
      JOIN operation AS o ON o.id = h.operation_id WHERE NOT k.kept
      GROUP BY h.operation_id, h.entity, h.entity_key, o.route, o.at$q$,
   $q$SELECT * FROM undo_conflicts(%1$s, %2$s)$q$);

DO $$
DECLARE
  c record;
  op bigint;
  klass bigint := (SELECT id FROM class);
  differ bigint;
  seen bigint;
BEGIN
  ASSERT (SELECT count(*) FROM operation) = 4, 'four operations recorded';
  -- Every case on every operation, and on one that changed nothing in the class. The side changes are those of
  -- the running undo: each later operation in turn stands for it.
  FOR op IN SELECT id FROM operation UNION ALL SELECT max(id) + 1 FROM operation LOOP
    PERFORM set_config('rollbook.operation', (op + 1)::text, true);
    FOR c IN SELECT * FROM undo_case LOOP
      EXECUTE format('SELECT count(*) FROM ((SELECT * FROM (%s) AS a EXCEPT ALL SELECT * FROM (%s) AS b) '
                     'UNION ALL (SELECT * FROM (%s) AS a EXCEPT ALL SELECT * FROM (%s) AS b)) AS d',
                     format(c.old, klass, op), format(c.new, klass, op),
                     format(c.new, klass, op), format(c.old, klass, op)) INTO differ;
      IF differ <> 0 THEN
        RAISE EXCEPTION '% of operation %: % rows differ from the written-out query', c.name, op, differ;
      END IF;
    END LOOP;
  END LOOP;
  PERFORM set_config('rollbook.operation', '', true);
  -- The fixture reaches what the cases compare: later changes, kept rows, side changes.
  SELECT count(*) INTO seen FROM undo_conflicts(klass, 2);
  -- u1 changed again, u2 added again, the renamed class given another picture.
  ASSERT seen = 3, format('conflicts of the edit: %s', (SELECT array_agg(entity) FROM undo_conflicts(klass, 2)));
  ASSERT (SELECT count(*) FILTER (WHERE kept) FROM undo_rows(klass, 1)) = 1, 'the creation keeps the class';
  ASSERT (SELECT count(*) FILTER (WHERE kept) FROM undo_rows(klass, 4)) = 2, 'a new picture keeps class and picture';
  PERFORM set_config('rollbook.operation', '2', true);
  SELECT count(*) INTO seen FROM undo_side_changes(klass, 3);
  ASSERT seen = 1, format('side changes of the edit for an undo of the next: %s', seen);
END;
$$;

-- Inlined: no plan of a statement that calls one of the functions scans the function itself.
DO $$
DECLARE
  stmt text;
  line text;
BEGIN
  PERFORM set_config('rollbook.operation', '1', true);
  FOREACH stmt IN ARRAY ARRAY[
    $q$SELECT 1 FROM class_student WHERE class_id = 1 AND user_id IN
       (SELECT k::bigint FROM undo_keys(1, 2, 'class_student') AS k) FOR UPDATE$q$,
    $q$SELECT * FROM undo_rows(1, 2)$q$,
    $q$SELECT * FROM undo_conflicts(1, 2) ORDER BY operation_id, entity, entity_key$q$,
    $q$DELETE FROM assistant AS a USING undo_first_changes(1, 2, 'assistant') AS f
       WHERE f.before IS NULL AND a.class_id = 1 AND a.email = f.entity_key$q$,
    $q$INSERT INTO class_student OVERRIDING SYSTEM VALUE
       SELECT * FROM undo_old_rows(NULL::class_student, 1, 2, 'class_student')$q$,
    $q$DELETE FROM class_assistant AS ca USING undo_side_changes(1, 2) AS f
       WHERE f.before IS NULL AND ca.class_id = 1 AND ca.user_id = f.entity_key::bigint$q$]
  LOOP
    FOR line IN EXECUTE 'EXPLAIN ' || stmt LOOP
      IF line LIKE '%Function Scan on undo\_%' THEN
        RAISE EXCEPTION 'not inlined: % in the plan of %', line, stmt;
      END IF;
    END LOOP;
  END LOOP;
END;
$$;

ROLLBACK;
