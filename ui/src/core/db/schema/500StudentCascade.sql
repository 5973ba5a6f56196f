-- Deleting a pupil deletes everything that belongs to them in one statement,
-- even on a connection where foreign keys are off; absences keep the pupil's
-- name as text. The native student writer fingerprints this trigger's
-- normalised text: change it only together with that writer's constant.
CREATE TRIGGER IF NOT EXISTS trg_students_cascade_manual_delete
BEFORE DELETE ON students
FOR EACH ROW
BEGIN
  DELETE FROM form_instances WHERE host_type = 'student' AND host_id = OLD.id;
  DELETE FROM form_instances WHERE host_type = 'ebep_step' AND host_id IN (SELECT es.id FROM ebep_steps es JOIN ebep_livrets el ON el.id = es.livret_id WHERE el.student_id = OLD.id);
  DELETE FROM ebep_document_versions WHERE step_id IN (SELECT es.id FROM ebep_steps es JOIN ebep_livrets el ON el.id = es.livret_id WHERE el.student_id = OLD.id);
  DELETE FROM ebep_steps WHERE livret_id IN (SELECT id FROM ebep_livrets WHERE student_id = OLD.id);
  DELETE FROM ebep_livrets WHERE student_id = OLD.id;
  DELETE FROM absenteisme_reports WHERE student_id = OLD.id;
  DELETE FROM ip_reports WHERE student_id = OLD.id;
  DELETE FROM doc_link_dismissed WHERE student_id = OLD.id;
  DELETE FROM student_photos WHERE student_id = OLD.id;
  DELETE FROM student_onde_fiche_details WHERE student_id = OLD.id;
  DELETE FROM student_authorized_people WHERE student_id = OLD.id;
  DELETE FROM student_parents WHERE student_id = OLD.id;
  DELETE FROM student_parent_unlinked WHERE student_id = OLD.id;
  DELETE FROM student_years WHERE student_id = OLD.id;
  UPDATE mail_absences SET student_id = NULL WHERE student_id = OLD.id;
END;
