;;; sweep-helpers.el --- Scenarios and the runner of the failure sweeps  -*- lexical-binding: t; -*-

;;; Commentary:
;; A scenario is (NAME SETUP CALL OK-P NORMAL-P): SETUP, run unarmed,
;; makes what CALL works on and returns it; CALL is the call swept; OK-P
;; accepts its value under a failure (the failure value, or the normal
;; value where the function passes the failure over); NORMAL-P accepts its
;; value when nothing fails.  `sweep-helpers-sweep' fails the 1st, 2nd, ...
;; failure point of CALL in turn until CALL runs without reaching the one
;; armed, and after each failure runs CALL again, unarmed, to show the
;; player still usable.  Loaded by sweep-test.el and by its child Emacs.

;;; Code:

(require 'vopa-test-helpers)
(require 'cl-lib)

(defun sweep-helpers-sweep (scenario arm fired-p)
  "Sweep SCENARIO with (ARM N) arming failure point N and (FIRED-P) telling,
and disarming, whether it was reached.  Return (RUNS . PROBLEMS): the
number of failing runs, and each wrong value as (NAME N WHAT VALUE)."
  (pcase-let ((`(,name ,setup ,call ,ok-p ,normal-p) scenario))
    (let ((runs 0) problems (n 1) (done nil))
      (while (and (not done) (< n 200))
        (let* ((state (funcall setup))
               (value (progn (funcall arm n)
                             (condition-case err (funcall call state)
                               (error (list 'error err)))))
               (fired (funcall fired-p)))
          (cond
           ((not fired)
            (unless (funcall normal-p value)
              (push (list name n 'normal value) problems))
            (setq done t))
           (t
            (setq runs (1+ runs))
            (unless (funcall ok-p value)
              (push (list name n 'failure value) problems))
            (let ((again (funcall call (funcall setup))))
              (unless (funcall normal-p again)
                (push (list name n 'unusable again) problems)))))
          (setq n (1+ n))))
      (unless done
        (push (list name n 'never-completed nil) problems))
      (cons runs (nreverse problems)))))

(defun sweep-helpers-all (scenarios arm fired-p)
  "Sweep every one of SCENARIOS; return (RUNS . PROBLEMS) over them all."
  (let ((runs 0) problems)
    (dolist (scenario scenarios)
      (pcase-let ((`(,r . ,p) (sweep-helpers-sweep scenario arm fired-p)))
        (setq runs (+ runs r) problems (append problems p))))
    (cons runs problems)))

(defun sweep-helpers-error-pair-p (value)
  "Non-nil for a (CODE . MESSAGE) pair, MESSAGE a string or nil."
  (and (consp value) (integerp (car value)) (< (car value) 0)
       (or (stringp (cdr value)) (null (cdr value)))))

(defvar sweep-helpers-reply-id 0
  "The id of the last command that `sweep-helpers-command-async' sent.")

(defun sweep-helpers-command-async (player)
  "Send a command to PLAYER without waiting; return (SENT REPLY-ERROR).
REPLY-ERROR is the error of its reply, or `none' when none came."
  (let* ((id (cl-incf sweep-helpers-reply-id))
         (sent (vopa-video-mpv--native-command-async player id '("set" "osd-level" "1")))
         (reply 'none))
    (when (eql sent 0)
      (vopa-test-wait (lambda ()
                        (dolist (event (vopa-video-mpv--native-poll-events player))
                          (when (equal (plist-get event :id) id)
                            (setq reply (plist-get event :error))))
                        (not (eq reply 'none)))
                      5))
    (list sent reply)))

(defun sweep-helpers-whole-take (player width height)
  "Wait for PLAYER's ring to hand back a whole WIDTH x HEIGHT file; non-nil then."
  (vopa-test-wait
   (lambda ()
     (let* ((take (vopa-video-mpv--native-async-take player))
            (attributes (and take (file-attributes (nth 1 take)))))
       (and attributes
            (= (file-attribute-size attributes) (+ 128 (* width height 3))))))
   5))

(defun sweep-helpers-scenarios (player ring dir source &rest knobs)
  "The swept scenarios.  PLAYER shows a paused frame; RING is a player
for the background renderer, playing; DIR takes files; SOURCE is what new
players load.  KNOBS, for the fake libmpv: :option, the start of the
property name that reads an option back (default none); :node, a
property holding a tree (default \"track-list\"); :events, a function
of a player that makes events come (default a seek)."
  (let* ((side 16)
         (grow (lambda () (setq side (+ side 8))))
         ;; Half blocks cost Lisp calls a run: their pictures grow slowly.
         (cells 8)
         (grow-cells (lambda () (setq cells (+ cells 2))))
         (option (or (plist-get knobs :option) ""))
         (node (or (plist-get knobs :node) "track-list"))
         (events (or (plist-get knobs :events)
                     (lambda (p) (vopa-video-mpv--native-command p '("seek" "0" "absolute"))))))
    (let ((same (lambda () player))
          (none #'ignore))
      `((available-p ,none
                     ,(lambda (_) (list (vopa-video-mpv--native-available-p "/no/such/libmpv.so")
                                        (integerp (vopa-video-mpv--native-version))))
                     ,(lambda (v) (equal v '(t t)))
                     ,(lambda (v) (equal v '(t t))))
        (create ,none
                ,(lambda (_)
                   (let ((p (vopa-test-create '(("osc" . "yes") ("osd-level" . "2")))))
                     (prog1 (and p (list (vopa-video-mpv--native-get-property p (concat option "osc") 'string)
                                         (vopa-video-mpv--native-get-property
                                          p (concat option "osd-level") 'string)))
                       (when p (vopa-video-mpv--native-destroy p)))))
                ;; An option whose copy failed keeps its fixed value; a
                ;; failed read gives nil.
                ,(lambda (v) (or (null v) (and (member (car v) '("yes" "no" nil))
                                               (member (cadr v) '("2" "0" nil)))))
                ,(lambda (v) (equal v '("yes" "2"))))
        (command ,same
                 ,(lambda (p) (vopa-video-mpv--native-command p '("set" "osd-level" "1")))
                 ,(lambda (v) (or (eql v 0) (sweep-helpers-error-pair-p v)))
                 ,(lambda (v) (eql v 0)))
        ;; Sent, then its reply waited for: (SENT REPLY-ERROR), or none
        ;; for a reply that did not come.
        (command-async ,same
                       ,#'sweep-helpers-command-async
                       ,(lambda (v) (or (equal v '(0 nil))
                                        (and (sweep-helpers-error-pair-p (car v)) (eq (cadr v) 'none))))
                       ,(lambda (v) (equal v '(0 nil))))
        ;; Unknown to libmpv and refused by the fake: libmpv's own error text.
        (command-refused ,same
                         ,(lambda (p) (vopa-video-mpv--native-command p '("fake-unknown-command")))
                         ,#'sweep-helpers-error-pair-p
                         ,(lambda (v) (and (sweep-helpers-error-pair-p v) (stringp (cdr v)))))
        (set-property-string ,same
                             ,(lambda (p) (vopa-video-mpv--native-set-property p "osd-level" "1"))
                             ,(lambda (v) (or (memq v '(nil t)) (sweep-helpers-error-pair-p v)))
                             ,(lambda (v) (eq v t)))
        (set-property-int ,same
                          ,(lambda (p) (vopa-video-mpv--native-set-property p "osd-level" 1))
                          ,(lambda (v) (or (memq v '(nil t)) (sweep-helpers-error-pair-p v)))
                          ,(lambda (v) (eq v t)))
        (set-property-flag ,same
                           ,(lambda (p) (vopa-video-mpv--native-set-property p "mute" t))
                           ,(lambda (v) (or (memq v '(nil t)) (sweep-helpers-error-pair-p v)))
                           ,(lambda (v) (eq v t)))
        (get-property-bool ,same
                           ,(lambda (p) (vopa-video-mpv--native-get-property p "mute" 'bool))
                           ,(lambda (v) (memq v '(nil t)))
                           ,(lambda (v) (eq v t)))
        ,@(mapcar (lambda (format)
                    `(,(intern (format "get-property-%s" format)) ,same
                      ,(lambda (p) (vopa-video-mpv--native-get-property p "osd-level" format))
                      ,(lambda (v) (or (null v) (member v '("1" 1 1.0 ("1" . nil)))))
                      ,(lambda (v) (and v t))))
                  '(string int float))
        (get-property-node ,same
                           ,(lambda (p) (vopa-video-mpv--native-get-property p node))
                           ,(lambda (v) (listp v))
                           ,(lambda (v) (and (consp v) (consp (car v)))))
        (poll-events ,(lambda ()
                        (funcall events player)
                        player)
                     ,(lambda (p) (vopa-test-wait (lambda () (vopa-video-mpv--native-poll-events p)) 2))
                     ,(lambda (v) (listp v))
                     ,(lambda (v) (and (consp v) (plist-get (car v) :event))))
        ;; The first change of an observed property is its value then.
        (observe-property ,same
                          ,(lambda (p)
                             (cons (vopa-video-mpv--native-observe-property p "pause" 'bool)
                                   (vopa-test-wait
                                    (lambda ()
                                      (cl-find 'property-change (vopa-video-mpv--native-poll-events p)
                                               :key (lambda (e) (plist-get e :event))))
                                    2)))
                          ;; nil: the name could not be copied.
                          ,(lambda (v) (or (memq (car v) '(t nil)) (sweep-helpers-error-pair-p (car v))))
                          ,(lambda (v) (and (eq (car v) t) (equal (plist-get (cdr v) :name) "pause"))))
        (frame-ready-p ,same ,(lambda (p) (vopa-video-mpv--native-frame-ready-p p) t)
                       ,(lambda (_) t) ,(lambda (_) t))
        ,@(mapcar (lambda (kind)
                    `(,(intern (format "render-%s" kind)) ,same
                      ,(lambda (p)
                         (let ((s (funcall grow)))
                           (pcase kind
                             ('ppm (vopa-video-mpv--native-render-ppm p s s))
                             ('tiff (vopa-video-mpv--native-render-tiff p s s))
                             ('tiff-file (vopa-video-mpv--native-render-tiff-file
                                          p (expand-file-name "shot.tif" dir) s s))
                             ('rgb (vopa-video-mpv--native-render-raw p s s nil))
                             ('gray (vopa-video-mpv--native-render-raw p s s 'gray)))))
                      ,(lambda (v) (or (null v) (stringp v) (eq v t)))
                      ,(lambda (v) (or (stringp v) (eq v t)))))
                  '(ppm tiff tiff-file rgb gray))
        ;; Half blocks, every line anew; then painted by the module into
        ;; the strings given, with a painting record made for the call.
        (render-cells ,same
                      ,(lambda (p) (let ((s (funcall grow-cells)))
                                     (vopa-video-mpv--native-render-cells p s s nil t)))
                      ,(lambda (v) (or (null v) (vectorp v)))
                      ,(lambda (v) (and (vectorp v) (consp (aref v 0)))))
        (render-cells-painted ,same
                              ,(lambda (p)
                                 (let ((s (funcall grow-cells)))
                                   (vopa-video-mpv--native-render-cells
                                    p s s nil t nil
                                    (apply #'vector (mapcar (lambda (_) (make-string s ?x))
                                                            (number-sequence 1 (/ s 2))))
                                    (vopa-video-mpv--native-cell-paint s (/ s 2)) (lambda (_) 'bold))))
                              ,(lambda (v) (or (null v) (vectorp v)))
                              ,(lambda (v) (and (vectorp v) (stringp (aref v 0)))))
        (cell-paint ,none
                    ,(lambda (_) (vopa-video-mpv--native-cell-paint 40 12))
                    ,(lambda (v) (or (null v) (user-ptrp v)))
                    ,#'user-ptrp)
        (async ,(lambda () ring)
               ,(lambda (p)
                  (let ((s (funcall grow)))
                    ;; A resize asks for a file even when no frame is new.
                    (and (or (vopa-video-mpv--native-async-resize p s s)
                             (and (vopa-video-mpv--native-async-start
                                   p (expand-file-name "frame" dir) s s)
                                  (vopa-video-mpv--native-async-resize p s s)))
                         (sweep-helpers-whole-take p s s))))
               ,(lambda (v) (memq v '(nil t)))
               ,(lambda (v) (eq v t)))
        (teardown ,(lambda ()
                     (let ((p (vopa-test-create)))
                       (vopa-video-mpv--native-command p (list "loadfile" source))
                       (vopa-video-mpv--native-async-start p (expand-file-name "gone" dir) 16 16)
                       p))
                  ,(lambda (p) (list (vopa-video-mpv--native-destroy p)
                                     (vopa-video-mpv--native-poll-events p)))
                  ,(lambda (v) (equal v '(t nil)))
                  ,(lambda (v) (equal v '(t nil))))))))

(provide 'sweep-helpers)
;;; sweep-helpers.el ends here
