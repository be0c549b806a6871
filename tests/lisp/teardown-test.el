;;; teardown-test.el --- A destroyed player's libmpv instance ends off Emacs's thread  -*- lexical-binding: t; -*-

;;; Commentary:
;; On the fake libmpv, whose render-context free and terminate can be
;; held at a gate: the destroy returns before they end, and the process's
;; exit waits for them.

;;; Code:

(require 'vopa-test-helpers)
(require 'control-helpers)

(ert-deftest teardown-test-destroy-returns-while-libmpv-ends ()
  "The destroy and the finalizer return while the fake still ends the
player's render context or core.  The handle is dead at once, the ring's
files are gone, a new player works meanwhile, and the instance goes once
the fake lets it."
  (vopa-test-load-module)
  (let ((control-helpers-time-limit 60))
    (dolist (case '(("fake-terminate-blocks" destroy (nil (-3 . "uninitialized")))
                    ("fake-render-free-blocks" destroy (nil (-3 . "uninitialized")))
                    ("fake-terminate-blocks" collect collected)))
      (should
       (equal
        (cons case
              (control-helpers-on-fake
               `(let* ((helper (vopa-video-mpv--native-create))
                       (count (lambda (name) (control-helpers-fake-int helper name)))
                       (dir (file-name-as-directory (make-temp-file "teardown-test-ring" t)))
                       (player (vopa-video-mpv--native-create '((,(car case) . "yes"))))
                       (files (lambda () (directory-files dir nil "\\.tif\\'"))))
                  (vopa-video-mpv--native-async-start player (concat dir "ring") 16 16)
                  (vopa-video-mpv--native-command player '("fake-announce" "1" "0"))
                  (vopa-test-wait (lambda () (vopa-video-mpv--native-async-take player)))
                  (let ((written (and (funcall files) t)))
                    ,(if (eq (nth 1 case) 'destroy)
                         '(vopa-video-mpv--native-destroy player)
                       '(setq player nil))
                    (vopa-test-wait (lambda ()
                                      (unless player (garbage-collect))
                                      (= (funcall count "fake-waiting-at-gate") 1)))
                    (prog1
                        (list written
                              (funcall count "fake-waiting-at-gate")
                              (vopa-video-mpv--native-teardowns-pending)
                              (if player
                                  (list (vopa-video-mpv--native-get-property player "pause")
                                        (vopa-video-mpv--native-command player '("stop")))
                                'collected)
                              (funcall files)
                              (let ((new (vopa-video-mpv--native-create)))
                                (prog1 (list (funcall count "fake-live-instances")
                                             (vopa-video-mpv--native-command new '("fake-open-gate")))
                                  (vopa-video-mpv--native-destroy new)))
                              (progn (vopa-test-reaped)
                                     (list (vopa-video-mpv--native-teardowns-pending)
                                           (funcall count "fake-live-instances")
                                           (funcall count "fake-live-render-contexts")
                                           (control-helpers-clean-p helper))))
                      (delete-directory dir t))))))
        (list case t 1 1 (nth 2 case) nil '(3 0) '(0 1 1 t)))))))

(defun teardown-test-exit-after-kill (hold)
  "Run an Emacs that kills a video buffer while the fake holds the
player's terminate (HOLD, the fake's option value), then calls
`(kill-emacs 7)'.  Return its exit status, what it printed, and the
fake's record of the calls that finished."
  (let ((done (make-temp-file "teardown-test-done")))
    (unwind-protect
        (with-temp-buffer
          (let* ((process-environment
                  (append (list (concat "VOPA_TEST_MODULE=" vopa-test-module)
                                (concat "VOPA_TEST_FAKE_DIR=" vopa-test-fake-dir))
                          process-environment))
                 (program
                  `(progn
                     (add-to-list 'load-path ,control-helpers-dir)
                     (require 'control-helpers)
                     (vopa-test-load-module)
                     (vopa-video-mpv--native-available-p (vopa-test-fake-library))
                     (let ((helper (vopa-video-mpv--native-create))
                           (player (vopa-video-mpv--native-create
                                    '(("fake-terminate-blocks" . ,hold) ("fake-done-file" . ,done)))))
                       (with-current-buffer (get-buffer-create "video")
                         (add-hook 'kill-buffer-hook
                                   (lambda () (vopa-video-mpv--native-destroy player)) nil t))
                       (kill-buffer "video")
                       (vopa-test-wait (lambda ()
                                         (= (control-helpers-fake-int helper "fake-waiting-at-gate") 1)))
                       (prin1 (list (control-helpers-fake-int helper "fake-waiting-at-gate")
                                    (vopa-video-mpv--native-teardowns-pending)))
                       (kill-emacs 7))))
                 (status (call-process "timeout" nil t nil "-k" "5" "60"
                                       (expand-file-name invocation-name invocation-directory)
                                       "--batch" "-Q" "--module-assertions"
                                       "--eval" (prin1-to-string program))))
            (list status (buffer-string)
                  (with-temp-buffer (insert-file-contents done) (buffer-string)))))
      (delete-file done))))

(ert-deftest teardown-test-exit-waits-for-libmpv-to-end ()
  "Killing Emacs right after a video buffer was killed waits for the
player's core to end, then exits with the status asked for: libmpv never
runs while the process's libraries go away.  A core that never ends (the
fake holds it even once the process exits) holds the exit only for a
while: Emacs still leaves, with its status and what it printed."
  (vopa-test-load-module)
  (dolist (case '(("yes" "mpv_render_context_free\nmpv_terminate_destroy\n")
                  ("for-good" "mpv_render_context_free\n")))
    (should (equal (cons (car case) (teardown-test-exit-after-kill (car case)))
                   (list (car case) 7 "(1 1)" (cadr case))))))

(provide 'teardown-test)
;;; teardown-test.el ends here
