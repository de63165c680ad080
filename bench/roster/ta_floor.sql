-- What GET /v1/TA costs the database for a teacher: the permission statement, then the assistants and instructors.
\set cid random(1, 500)
\set uid 1
SELECT EXISTS(SELECT 1 FROM teacher WHERE user_id = :uid) OR is_admin_or_student_assistant(:uid, :cid);
SELECT u.id, u.name, u.email, ca.is_leader FROM class_assistant ca JOIN "user" u ON ca.user_id = u.id WHERE ca.class_id = :cid;
SELECT u.id, u.name, u.email FROM teacher t JOIN "user" u ON t.user_id = u.id JOIN class c ON c.creator_user_id = t.user_id WHERE c.id = :cid;
