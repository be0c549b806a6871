;;; reentry-test.el --- Players destroyed by Lisp code a call runs  -*- lexical-binding: t; -*-

;;; Commentary:
;; Every module call into Lisp (`length', `car', `cons', `list', `<=', ...)
;; can run advice, and through a collection `post-gc-hook' functions and
;; finalizers, any of which may destroy the player being served.  Each
;; case arms one such route on one function a handler calls, repeats the
;; handler's call until the route has fired inside it, and expects the
;; failure value of that call.  A route destroys the player itself, kills
;; a buffer whose hook does, or collects garbage.  The routes first make a nested call on the
;; same player.  Real libmpv, in a child Emacs, so that a crash or a hang
;; fails the test instead of the suite.

;;; Code:

(require 'vopa-test-helpers)
(require 'control-helpers)

(defconst reentry-test-cases
  ;; (NAME ADVISED-FUNCTION FAILURE-VALUE CALL), CALL run with `player' bound.
  '((command length (-3 . "uninitialized")
             (vopa-video-mpv--native-command player '("set" "pause" "yes")))
    (command car (-3 . "uninitialized")
             (vopa-video-mpv--native-command player '("set" "pause" "yes")))
    (command cdr (-3 . "uninitialized")
             (vopa-video-mpv--native-command player '("set" "pause" "yes")))
    ;; The error pair of a libmpv failure is made with cons.
    (command cons (-3 . "uninitialized")
             (vopa-video-mpv--native-command player '("no-such-command")))
    (poll-events list nil (vopa-video-mpv--native-poll-events player))
    (poll-events cons nil (vopa-video-mpv--native-poll-events player))
    (poll-events nreverse nil (vopa-video-mpv--native-poll-events player))
    (set-property <= nil (vopa-video-mpv--native-set-property player "osd-level" 1))
    (set-property cons nil (vopa-video-mpv--native-set-property player "no-such-property" "x"))
    (get-property cons nil (vopa-video-mpv--native-get-property player "property-list"))
    (async-take list nil (vopa-video-mpv--native-async-take player))
    ;; Every line anew, written into the strings given: a player with no
    ;; ring, whose render context is free.
    (render-cells aset nil
                  (vopa-video-mpv--native-render-cells player 32 24 nil t nil
                                                       (make-vector 12 (make-string 32 ?x))))
    ;; The lines' vector and each line's runs.
    (render-cells make-vector nil (vopa-video-mpv--native-render-cells player 32 24 nil t))
    ;; Painted by the module: its face function (advised here as any
    ;; other function) and the two it paints with.
    (render-cells reentry-face nil
                  (vopa-video-mpv--native-render-cells player 32 24 nil t nil
                                                       (make-vector 12 (make-string 32 ?x))
                                                       (vopa-video-mpv--native-cell-paint 32 12)
                                                       #'reentry-face))
    (render-cells put-text-property nil
                  (vopa-video-mpv--native-render-cells player 32 24 nil t nil
                                                       (make-vector 12 (make-string 32 ?x))
                                                       (vopa-video-mpv--native-cell-paint 32 12)
                                                       #'reentry-face))
    (render-cells set-text-properties nil
                  (vopa-video-mpv--native-render-cells player 32 24 nil t nil
                                                       (make-vector 12 (make-string 32 ?x))
                                                       (vopa-video-mpv--native-cell-paint 32 12)
                                                       #'reentry-face)))
  "Each handler that calls Lisp after its live-player test, with the
functions it calls.")

(defconst reentry-test-program
  '(progn
     ;; Natively compiled trampolines for advised primitives would call the
     ;; advised `list' themselves; the module's funcall needs none.
     (setq comp-enable-subr-trampolines nil)
     (defvar reentry-armed nil)
     (defvar reentry-player nil)
     (defvar reentry-fired nil)
     (defvar reentry-gc-destroys nil)
     (defvar reentry-route nil)
     (defun reentry-face (_key) 'bold)
     (defun reentry-destroy ()
       ;; A nested call on the same player first, then the destroy.
       (vopa-video-mpv--native-get-property reentry-player "pause" 'bool)
       (vopa-video-mpv--native-destroy reentry-player)
       (setq reentry-fired t))
     (defun reentry-drop-finalizer ()
       ;; One that the conservative stack scan keeps alive until a later
       ;; case must leave that case's player alone.
       (let ((player reentry-player))
         (make-finalizer (lambda () (when (eq player reentry-player) (reentry-destroy)))))
       nil)
     (defun reentry-advice (&rest _)
       (when reentry-armed
         (setq reentry-armed nil)
         (pcase reentry-route
           ('advice (reentry-destroy))
           ;; A video buffer killed, whose hook destroys its player.
           ('kill-buffer
            (with-current-buffer (generate-new-buffer " *reentry-video*")
              (add-hook 'kill-buffer-hook #'reentry-destroy nil t)
              (kill-buffer)))
           ('post-gc-hook (setq reentry-gc-destroys t) (garbage-collect))
           ('finalizer
            (reentry-drop-finalizer)
            (dotimes (_ 20) (unless reentry-fired (garbage-collect)))))))
     (add-hook 'post-gc-hook (lambda ()
                               (when reentry-gc-destroys
                                 (setq reentry-gc-destroys nil)
                                 (reentry-destroy))))
     (defun reentry-player (dir ring)
       (let ((player (vopa-test-create)))
         (vopa-video-mpv--native-command player (list "loadfile" vopa-test-pattern))
         (when ring
           (vopa-video-mpv--native-async-start player (expand-file-name "ring" dir) 32 24))
         ;; Events queued and a ring file ready for the calls to find.
         (vopa-test-wait-event player 'file-loaded)
         (vopa-video-mpv--native-command player '("loadfile" "av://lavfi:testsrc=size=32x24"))
         player))
     (defun reentry-case (dir case route)
       (pcase-let ((`(,name ,fn ,_failure ,call) case))
         (let* ((player (reentry-player dir (not (eq name 'render-cells))))
                (reentry-player player)
                (reentry-route route)
                (reentry-fired nil)
                (advice (lambda (&rest args) (apply #'reentry-advice args)))
                (deadline (+ (float-time) 30))
                result)
           (advice-add fn :before advice)
           (unwind-protect
               (while (and (not reentry-fired) (< (float-time) deadline))
                 (setq reentry-armed t)
                 (setq result (eval call `((player . ,player))))
                 (setq reentry-armed nil)
                 (unless reentry-fired (sleep-for 0.01)))
             (advice-remove fn advice)
             (setq reentry-armed nil))
           (list name fn route reentry-fired result
                 ;; The torn-down player answers as any destroyed one.
                 (vopa-video-mpv--native-poll-events player)))))
     (let ((dir (make-temp-file "vopa-reentry" t))
           (threads (control-helpers-thread-names)))
       (unwind-protect
           (let ((results (mapcan (lambda (route)
                                    (mapcar (lambda (case) (reentry-case dir case route))
                                            reentry-test-cases))
                                  '(advice kill-buffer post-gc-hook finalizer))))
             (garbage-collect)
             (list results (equal (control-helpers-threads-settle threads) threads)
                   (directory-files dir nil "\\.tif\\'")))
         (delete-directory dir t))))
  "Runs every case on every route in the child Emacs.")

(ert-deftest reentry-test-destroyed-inside-a-call-gives-the-failure-value ()
  "Whatever destroys the player inside a call, the call returns its failure
value, nothing crashes or hangs, and the player's threads and ring files go."
  (vopa-test-load-module)
  (let ((control-helpers-time-limit 300))
    (pcase-let ((`(,results ,threads ,files)
                 (control-helpers-in-emacs
                  nil `(progn (defconst reentry-test-cases ',reentry-test-cases)
                              ,reentry-test-program))))
      (should (equal results
                     (mapcan (lambda (route)
                               (mapcar (lambda (case)
                                         (list (nth 0 case) (nth 1 case) route t (nth 2 case) nil))
                                       reentry-test-cases))
                             '(advice kill-buffer post-gc-hook finalizer))))
      (should (eq threads t))
      (should (equal files nil)))))

(provide 'reentry-test)
;;; reentry-test.el ends here
