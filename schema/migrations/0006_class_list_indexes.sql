-- A user's class list: the classes they created, assist and attend, each found by user.
--
-- A database made from the first release and brought up to date by hand before migrations were recorded lacks
-- these indexes, while one made later has them; hence IF NOT EXISTS, and hence this migration comes after every
-- version that such a database can be recognised at. Each index is built while its table takes no writes (the
-- three take 0.8 s over a million memberships on the development machine: bench/migrate/run 1000000).

CREATE INDEX IF NOT EXISTS class_creator_user_id_idx ON class (creator_user_id);
CREATE INDEX IF NOT EXISTS class_assistant_user_id_idx ON class_assistant (user_id);
CREATE INDEX IF NOT EXISTS class_student_user_id_idx ON class_student (user_id);
