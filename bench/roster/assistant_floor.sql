-- What GET /v1/student costs the database for an assistant of the class (the run sets :uid and :cid): the
-- permission statement, which then goes through the schema's function, then the roster.
SELECT EXISTS(SELECT 1 FROM teacher WHERE user_id = :uid) OR is_admin_or_student_assistant(:uid, :cid);
SELECT u.id, u.name, u.email, u.picture, s.student_id, cs.withdrawn FROM class_student cs INNER JOIN "user" u ON cs.user_id = u.id INNER JOIN student s ON s.user_id = u.id WHERE cs.class_id = :cid;
