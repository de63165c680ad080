-- What GET /v1/student costs the database for a teacher: the permission statement, then the roster.
\set cid random(1, 500)
\set uid 1
SELECT EXISTS(SELECT 1 FROM teacher WHERE user_id = :uid) OR is_admin_or_student_assistant(:uid, :cid);
SELECT u.id, u.name, u.email, u.picture, s.student_id, cs.withdrawn FROM class_student cs INNER JOIN "user" u ON cs.user_id = u.id INNER JOIN student s ON s.user_id = u.id WHERE cs.class_id = :cid;
