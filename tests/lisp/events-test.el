;;; events-test.el --- Event polling against real libmpv  -*- lexical-binding: t; -*-

;;; Code:

(require 'vopa-test-helpers)
(require 'control-helpers)
(require 'seq)

(defun events-test-names (events)
  (mapcar (lambda (event) (plist-get event :event)) events))

(ert-deftest events-test-come-oldest-first ()
  (vopa-test-load-module)
  (vopa-test-with-player (player)
    (should-not (vopa-video-mpv--native-poll-events player))
    (vopa-video-mpv--native-command player (list "loadfile" vopa-test-pattern))
    (let ((vopa-test-seen-events nil))
      (should (vopa-test-wait-event player 'playback-restart))
      (let ((names (events-test-names (reverse vopa-test-seen-events))))
        (should (equal (seq-take names 2) '(start-file file-loaded)))
        ;; The start names its playlist entry.
        (should (equal (car (last vopa-test-seen-events))
                       (list :event 'start-file
                             :entry (vopa-video-mpv--native-get-property player "playlist/0/id" 'int))))
        (should (memq 'video-reconfig names))))
    ;; A seek on a paused file: the seek, then the restart after it.
    (vopa-video-mpv--native-set-property player "pause" t)
    (vopa-video-mpv--native-command player '("seek" "0.5" "absolute"))
    (let ((vopa-test-seen-events nil))
      (should (vopa-test-wait-event player 'playback-restart))
      (should (equal (seq-filter (lambda (name) (memq name '(seek playback-restart)))
                                 (events-test-names (reverse vopa-test-seen-events)))
                     '(seek playback-restart))))
    (should (eql 0 (vopa-video-mpv--native-command player '("stop"))))
    (should (equal (vopa-test-wait-event player 'end-file)
                   '(:event end-file :reason stop :error nil)))))

(defconst events-test-endings
  '(("av://lavfi:testsrc=size=64x48:rate=30:d=0.3"
     . (:event end-file :reason eof :error nil))
    ("/no/such/file.mkv" . (:event end-file :reason error :error "loading failed")))
  "(SOURCE . END-FILE FORM) for a player that does not keep files open.")

(ert-deftest events-test-end-file-forms ()
  (vopa-test-load-module)
  (dolist (row events-test-endings)
    (vopa-test-with-player (player '(("keep-open" . "no")))
      (should (eql 0 (vopa-video-mpv--native-command player (list "loadfile" (car row)))))
      (should (equal (cons (car row) (vopa-test-wait-event player 'end-file))
                     row)))))

;; (ARGS . (RESULT . REPLY-ERROR)): command-async of ARGS on a player
;; playing one entry gives RESULT, then a reply with REPLY-ERROR, or none
;; (`none') when the command is refused before it reaches libmpv's core.
(defconst events-test-command-replies
  '((("set" "pause" "yes") . (0 . nil))
    (("playlist-next") . (0 . (-12 . "error running command")))
    (("seek" "1" "absolute") . (0 . nil))
    (("no-such-command") . ((-4 . "invalid parameter") . none))
    ;; libmpv reads the pixels after the call has returned.
    (("overlay-add" "1" "0" "0" pixels "0" "bgra" "1" "1" "4") . ((-4 . "invalid parameter") . none))
    (("stop") . (0 . nil)))
  "Commands sent without waiting, what the call gives and what the reply says.")

(ert-deftest events-test-command-replies ()
  "Each command sent without waiting comes back as a reply with its id
and its failure, in the order sent, the one refused at once has none;
its effect is libmpv's."
  (vopa-test-load-module)
  (let ((pixels (make-temp-file "events-test-pixels")))
    (unwind-protect
        (vopa-test-with-player (player)
          (let ((coding-system-for-write 'binary))
            (write-region (unibyte-string 0 0 255 255) nil pixels))
          (should (eql 0 (vopa-video-mpv--native-command player (list "loadfile" vopa-test-pattern))))
          (should (vopa-test-wait-event player 'playback-restart))
          (let* ((ids (number-sequence 100 (+ 99 (length events-test-command-replies))))
                 (results (cl-loop for (args . _) in events-test-command-replies
                                   for id in ids
                                   collect (vopa-video-mpv--native-command-async
                                            player id (cl-subst pixels 'pixels args))))
                 (expected (cl-loop for (_ . (_ . error)) in events-test-command-replies
                                    for id in ids
                                    unless (eq error 'none)
                                    collect (list :event 'command-reply :id id :error error)))
                 replies)
            (should (equal results (mapcar #'cadr events-test-command-replies)))
            (vopa-test-wait (lambda ()
                              (dolist (event (vopa-video-mpv--native-poll-events player))
                                (when (eq (plist-get event :event) 'command-reply)
                                  (push event replies)))
                              (>= (length replies) (length expected))))
            (should (equal (nreverse replies) expected))
            (should (eq (vopa-video-mpv--native-get-property player "pause" 'bool) t))
            (should (eq (vopa-video-mpv--native-get-property player "idle-active" 'bool) t))))
      (delete-file pixels))))

;;; With the fake libmpv: floods, every event id and every end-file ending.

(ert-deftest events-test-batches-of-128 ()
  "Every event taken counts toward the 128, dropped ones included."
  (vopa-test-load-module)
  (should
   (equal
    (control-helpers-on-fake
     '(let* ((player (vopa-video-mpv--native-create))
            (poll (lambda () (vopa-video-mpv--native-poll-events player)))
            (queue (lambda (id count)
                     (vopa-video-mpv--native-command
                      player (list "fake-queue-event" (number-to-string id) (number-to-string count))))))
        (list (progn (funcall queue 20 200)
                     (list (length (funcall poll)) (seq-uniq (funcall poll)) (funcall poll)))
              (progn (funcall queue 16 200)
                     (funcall queue 20 1)
                     (control-helpers-calls-during player '("mpv_wait_event") poll))
              (funcall poll)
              (funcall poll)
              (control-helpers-clean-p player))))
    '((128 ((:event seek)) nil)
      (nil 128)
      ((:event seek))
      nil
      t))))

(defconst events-test-ids
  '(21 2 8 99 7 16 6 22 17 1 20 3 4 5 9 10 11 12 13 14 15 18 19 23 24 25)
  "Every libmpv event id, shuffled; 7 (end-file) is queued without data.")

(ert-deftest events-test-every-id ()
  "Listed ids make forms in queue order, the others are dropped; a shutdown
event leaves the player usable."
  (vopa-test-load-module)
  (should
   (equal
    (control-helpers-on-fake
     `(let ((player (vopa-video-mpv--native-create)))
        (dolist (id ',events-test-ids)
          (vopa-video-mpv--native-command player (list "fake-queue-event" (number-to-string id))))
        (list (vopa-video-mpv--native-poll-events player)
              (vopa-video-mpv--native-command player '("anything"))
              (control-helpers-clean-p player))))
    '(((:event playback-restart) (:event file-loaded) (:event end-file :reason other :error nil)
       (:event start-file) (:event video-reconfig) (:event shutdown) (:event seek)
       (:event command-reply :id 0 :error nil))
      0 t))))

(defconst events-test-endings-on-fake
  ;; (REASON ERROR . FORM); the fake gives the event record itself another
  ;; error code, which must not be read.
  '((0 0 . (:event end-file :reason eof :error nil))
    (0 -13 . (:event end-file :reason eof :error nil))
    (1 0 . (:event end-file :reason other :error nil))
    (2 0 . (:event end-file :reason stop :error nil))
    (3 0 . (:event end-file :reason quit :error nil))
    (4 -13 . (:event end-file :reason error :error "loading failed"))
    (4 -1 . (:event end-file :reason error :error "event queue full"))
    (4 0 . (:event end-file :reason error :error nil))
    (4 -999 . (:event end-file :reason error :error nil))
    (5 0 . (:event end-file :reason redirect :error nil))
    (6 0 . (:event end-file :reason other :error nil))
    (-1 -13 . (:event end-file :reason other :error nil))))

(ert-deftest events-test-every-ending ()
  (vopa-test-load-module)
  (should
   (equal
    (control-helpers-on-fake
     `(let ((player (vopa-video-mpv--native-create)))
        (dolist (row ',events-test-endings-on-fake)
          (vopa-video-mpv--native-command
           player (list "fake-queue-end-file" (number-to-string (car row)) (number-to-string (cadr row)))))
        (vopa-video-mpv--native-command player '("fake-queue-end-file-null"))
        (list (vopa-video-mpv--native-poll-events player)
              (control-helpers-clean-p player))))
    (list (append (mapcar #'cddr events-test-endings-on-fake)
                  '((:event end-file :reason other :error nil)))
          t))))

;;; Observed properties: their changes come as events.

(ert-deftest events-test-observed-properties-bring-their-values ()
  "The first change of each observed property is its value then; a write
brings the new one, in the observed format."
  (vopa-test-load-module)
  (vopa-test-with-player (player)
    (dolist (row '(("pause" . bool) ("volume" . float) ("playlist-count" . int)
                   ("path" . string) ("playlist" . node)))
      (should (eq t (vopa-video-mpv--native-observe-property player (car row) (cdr row)))))
    (let* ((seen nil)
           (reaches
            (lambda (expected)
              ;; The newest value of each property, until they are EXPECTED.
              (vopa-test-wait
               (lambda ()
                 (dolist (event (vopa-video-mpv--native-poll-events player))
                   (when (eq (plist-get event :event) 'property-change)
                     (setf (alist-get (plist-get event :name) seen nil nil #'equal)
                           (list (plist-get event :value)))))
                 (setq seen (sort seen (lambda (a b) (string< (car a) (car b)))))
                 (equal seen expected))))))
      (should (funcall reaches '(("path" nil) ("pause" nil) ("playlist" nil)
                                 ("playlist-count" 0) ("volume" 100.0))))
      (vopa-video-mpv--native-set-property player "pause" t)
      (vopa-video-mpv--native-set-property player "volume" 50)
      (vopa-video-mpv--native-command player (list "loadfile" vopa-test-pattern))
      (should (funcall reaches
                       `(("path" ,vopa-test-pattern) ("pause" t)
                         ("playlist" ((("filename" . ,vopa-test-pattern) ("current" . t)
                                       ("playing" . t) ("id" . 1))))
                         ("playlist-count" 1) ("volume" 50.0)))))))

(defconst events-test-observed-on-fake
  ;; (NAME FORMAT . VALUE), NAME set on the fake as "s" string "x", "f"
  ;; flag 1, "i" int64 7 and "d" double 2.5.
  '(("s" string . "x") ("f" bool . t) ("i" int . 7) ("i" float . 7.0) ("d" node . 2.5)
    ("fake-node-nested" nil . ((("a" . 1) ("b" t "x")) 2.5))
    ("fake-missing-x" float . nil) ("f" float . nil)))

(ert-deftest events-test-observed-formats-on-fake ()
  "A change gives its value in the observed format, nil when it has none
there; each comes once, after the other events; a failure gives libmpv's
error; nothing is left to free."
  (vopa-test-load-module)
  (should
   (equal
    (control-helpers-on-fake
     `(let ((player (vopa-video-mpv--native-create)))
        (let ((results
               (cl-loop for (name format . _) in ',events-test-observed-on-fake
                        collect (let ((other (vopa-video-mpv--native-create)))
                                  (dolist (change '(("s" "string" "x") ("f" "flag" "1")
                                                    ("i" "int64" "7") ("d" "double" "2.5")))
                                    (vopa-video-mpv--native-command other (cons "fake-change" change)))
                                  (vopa-video-mpv--native-observe-property other name format)
                                  (vopa-video-mpv--native-command other '("fake-queue-event" "20"))
                                  (prog1 (vopa-video-mpv--native-poll-events other)
                                    (vopa-video-mpv--native-destroy other))))))
          (list results
                (vopa-video-mpv--native-poll-events player)
                (progn (vopa-video-mpv--native-command
                        player '("fake-fail-call" "mpv_observe_property" "1"))
                       (vopa-video-mpv--native-observe-property player "s" 'string))
                (control-helpers-clean-p player)))))
    (list (mapcar (lambda (row)
                    `((:event seek) (:event property-change :name ,(car row) :value ,(cddr row))))
                  events-test-observed-on-fake)
          nil
          '(-2 . "memory allocation failed")
          t))))

(provide 'events-test)
;;; events-test.el ends here
