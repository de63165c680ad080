-- The reads of an undo (an operation of a class's history reverted in one transaction), named once here so that
-- each of the service's undo statements says what it does in a few short lines. Each function is one SELECT,
-- STABLE and LANGUAGE sql, so the server inlines it into the statement that calls it and plans that statement as
-- if the query were written out there: the statements cost what they did when they spelled it out. They run with
-- the rights of the caller (the service's role reads history and writes the tables it puts rows back into).
-- CREATE OR REPLACE: applying the migration again over its own functions (a record of it lost) changes nothing.

-- The keys of the rows of `entity` that the operation changed in the class.
CREATE OR REPLACE FUNCTION undo_keys(in_class bigint, in_operation bigint, in_entity text) RETURNS SETOF text
LANGUAGE sql STABLE AS $$
  SELECT h.entity_key FROM history AS h
   WHERE h.class_id = in_class AND h.operation_id = in_operation AND h.entity = in_entity
$$;

-- Each row of `entity` that the operation changed in the class, with the row as it was before the operation's
-- first change to it (NULL: it did not exist then).
CREATE OR REPLACE FUNCTION undo_first_changes(in_class bigint, in_operation bigint, in_entity text)
RETURNS TABLE (entity_key text, before jsonb)
LANGUAGE sql STABLE AS $$
  SELECT DISTINCT ON (h.entity_key) h.entity_key, h.before FROM history AS h
   WHERE h.class_id = in_class AND h.operation_id = in_operation AND h.entity = in_entity
   ORDER BY h.entity_key, h.id
$$;

-- The rows of undo_first_changes that existed before the operation, as rows of the table whose type `shape`
-- has (NULL::assistant, say): what an undo puts back.
CREATE OR REPLACE FUNCTION undo_old_rows(shape anyelement, in_class bigint, in_operation bigint, in_entity text)
RETURNS SETOF anyelement
LANGUAGE sql STABLE AS $$
  SELECT b.* FROM undo_first_changes(in_class, in_operation, in_entity) AS f
   CROSS JOIN LATERAL jsonb_populate_record(shape, f.before) AS b
   WHERE f.before IS NOT NULL
$$;

-- The class's assistants by user that the address triggers added or removed during the running undo (the
-- transaction's operation, rollbook.operation) although the undone operation never changed them, each as it
-- was before the undo.
CREATE OR REPLACE FUNCTION undo_side_changes(in_class bigint, in_undone bigint)
RETURNS TABLE (entity_key text, before jsonb)
LANGUAGE sql STABLE AS $$
  SELECT f.entity_key, f.before
    FROM undo_first_changes(in_class, nullif(current_setting('rollbook.operation', true), '')::bigint,
                            'class_assistant') AS f
   WHERE NOT EXISTS (SELECT 1 FROM undo_keys(in_class, in_undone, 'class_assistant') AS k WHERE k = f.entity_key)
$$;

-- The rows of the class that the operation changed, each with its first change and whether an undo leaves it
-- as it is (`kept`): a picture's file (a replaced one is gone), the class row when the operation created it (a
-- class is never deleted) or changed nothing of it but its picture.
CREATE OR REPLACE FUNCTION undo_rows(in_class bigint, in_operation bigint)
RETURNS TABLE (entity text, entity_key text, first bigint, kept boolean)
LANGUAGE sql STABLE AS $$
  SELECT h.entity, h.entity_key, min(h.id),
         h.entity = 'picture' OR (h.entity = 'class' AND (bool_or(h.before IS NULL) OR
           (array_agg(h.before ORDER BY h.id) FILTER (WHERE h.entity = 'class'))[1] - 'picture_id' =
           (array_agg(h.after ORDER BY h.id DESC) FILTER (WHERE h.entity = 'class'))[1] - 'picture_id'))
    FROM history AS h
   WHERE h.class_id = in_class AND h.operation_id = in_operation
   GROUP BY h.entity, h.entity_key
$$;

-- Every change by another operation to a row that an undo puts back, made after the operation's first change to
-- it (so also one that came between two of its changes), with that operation's route and time (ISO 8601 in
-- UTC, to the microsecond). No index leads from a row's key to its changes (it would cost every recorded
-- change), so the class's changes after the operation's earliest one are read once (`later`, materialized so
-- that it is not probed again for each of the operation's rows) and joined to the operation's rows by key. In
-- no order: the caller orders them.
CREATE OR REPLACE FUNCTION undo_conflicts(in_class bigint, in_operation bigint)
RETURNS TABLE (operation_id bigint, entity text, entity_key text, route text, at text)
LANGUAGE sql STABLE AS $$
  WITH k AS (SELECT * FROM undo_rows(in_class, in_operation)),
  later AS MATERIALIZED (
    SELECT h.id, h.operation_id, h.entity, h.entity_key FROM history AS h
     WHERE h.class_id = in_class AND h.id > (SELECT min(k.first) FROM k) AND h.operation_id <> in_operation)
  SELECT h.operation_id, h.entity, h.entity_key, o.route,
         to_char(o.at AT TIME ZONE 'UTC', 'YYYY-MM-DD"T"HH24:MI:SS.US"Z"')
    FROM k
    JOIN later AS h ON h.entity = k.entity AND h.entity_key = k.entity_key AND h.id > k.first
    JOIN operation AS o ON o.id = h.operation_id
   WHERE NOT k.kept
   GROUP BY h.operation_id, h.entity, h.entity_key, o.route, o.at
$$;
