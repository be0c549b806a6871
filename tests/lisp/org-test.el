;;; org-test.el --- Org links to a moment of a video, with real libmpv  -*- lexical-binding: t; -*-

;;; Commentary:
;; Follows, stores, inserts and exports vopa-video: links through Org's own
;; commands, playing a small generated file.

;;; Code:

(require 'integration-helpers)

(integration-compile "vopa-video-mpv-org")
(require 'vopa-video-mpv)
(require 'org)
(require 'ox-html)
(require 'ox-ascii)

(setq vopa-video-mpv-module-file vopa-test-module
      vopa-video-mpv-mpv-options vopa-test-options
      vopa-video-mpv-display-method 'ppm)

(defvar org-test--media nil)
(defun org-test-media ()
  "A 30 s video file."
  (or org-test--media (setq org-test--media (integration-video "talk.mkv" 30))))

(defun org-test-video-buffers ()
  "Live video buffers."
  (seq-filter (lambda (b) (buffer-local-value 'vopa-video-mpv--current b)) (buffer-list)))

(defun org-test-kill-videos ()
  "Kill every video buffer."
  (mapc #'kill-buffer (org-test-video-buffers)))

(defun org-test-follow (link)
  "Follow LINK, written into an Org buffer, as a user would with C-c C-o."
  (with-temp-buffer
    (org-mode)
    (insert link)
    (goto-char 3)
    (org-open-at-point)))

(defun org-test-wait-position (buffer seconds since)
  "Wait until BUFFER's video plays from SECONDS; return its position.
SINCE is when it was asked to: at normal speed the position can be past
SECONDS by no more than the time gone since."
  (let ((session (buffer-local-value 'vopa-video-mpv--current buffer)))
    (vopa-test-wait (lambda ()
                      (let ((position (integration-position session)))
                        (and position
                             (<= seconds position (+ seconds 0.1 (- (float-time) since)))
                             position))))))

(ert-deftest org-test-loads-with-org-only ()
  "The link type appears when Org loads, whichever of the two loads first."
  (dolist (order '((vopa-video-mpv org) (org vopa-video-mpv)))
    (let ((result (vopa-test-emacs
                   nil
                   `(progn
                      (setq load-path (append ',(integration-load-path) load-path))
                      (require ',(car order))
                      (let ((early (featurep 'vopa-video-mpv-org)))
                        (require ',(cadr order))
                        (prin1 (list early (featurep 'vopa-video-mpv-org)
                                     (functionp (org-link-get-parameter "vopa-video" :follow)))))))))
      (should (equal result (cons 0 (list nil t t)))))))

(ert-deftest org-test-follow-opens-at-the-time ()
  "A link opens the file at its time; a second link to it seeks the same buffer."
  (unwind-protect
      (let* ((file (org-test-media))
             (since (float-time))
             (buffer (progn (org-test-follow (format "[[vopa-video:%s::0:12]]" file))
                            (car (org-test-video-buffers)))))
        (should buffer)
        (should (org-test-wait-position buffer 12 since))
        (with-current-buffer buffer
          ;; Later files of the playlist start at their beginning.
          (should (vopa-test-wait
                   (lambda () (equal (vopa-video-mpv--get vopa-video-mpv--current "start" 'string)
                                     "none")))))
        (setq since (float-time))
        (org-test-follow (format "[[vopa-video:%s::25.5]]" (abbreviate-file-name file)))
        (should (equal (org-test-video-buffers) (list buffer)))
        (should (org-test-wait-position buffer 25.5 since))
        (should-error (org-test-follow (format "[[vopa-video:%s::soon]]" file)) :type 'user-error))
    (org-test-kill-videos)))

(ert-deftest org-test-link-past-the-end-stands-at-the-end ()
  "A link's time past the video's end leaves it at its end, saying \"End\",
whether the link opens the file or seeks the paused buffer playing it."
  (let ((file (org-test-media)))
    (dolist (vopa-video-mpv-display-method '(ppm ring))
      (dolist (row '(opens seeks))
        (ert-info ((format "%s, %s" vopa-video-mpv-display-method row))
          (unwind-protect
              (progn
                (when (eq row 'seeks)
                  (let* ((since (float-time))
                         (buffer (vopa-video-mpv-play file))
                         (session (buffer-local-value 'vopa-video-mpv--current buffer)))
                    ;; Playing, not only opened.
                    (should (org-test-wait-position buffer 0.3 since))
                    (vopa-video-mpv--command session "set" "pause" "yes")
                    (should (vopa-test-wait (lambda () (vopa-video-mpv--get session "pause" 'bool))))))
                (org-test-follow (format "[[vopa-video:%s::99:00]]" file))
                (let* ((buffer (car (org-test-video-buffers)))
                       (shown (lambda () (buffer-local-value 'vopa-video-mpv--mode-line buffer))))
                  (should (vopa-test-wait (lambda () (string-match-p "\\` End 00:30/00:30 " (funcall shown)))))
                  ;; And stays there once the link's own seek has landed.
                  (sit-for 1.5)
                  (should (string-match-p "\\` End 00:30/00:30 " (funcall shown)))))
            (org-test-kill-videos)))))))

(ert-deftest org-test-link-to-a-missing-file-leaves-the-windows ()
  "A link whose file is gone says so, and splits no window for it."
  (delete-other-windows)
  (should (equal (cadr (should-error (org-test-follow "[[vopa-video:/nonexistent/talk.mkv::0:05]]")
                                     :type 'user-error))
                 "No such file: /nonexistent/talk.mkv"))
  (should (= (length (window-list)) 1)))

(ert-deftest org-test-seek-failure-says-the-time ()
  "A link to a video still opening cannot seek it, and says to where."
  (let* ((server (make-network-process :name "silent" :server t :host "127.0.0.1" :service t
                                       :noquery t :filter #'ignore))
         (url (format "http://127.0.0.1:%d/late.mkv" (process-contact server :service))))
    (unwind-protect
        (let ((buffer (vopa-video-mpv-play url)))
          (should (equal (cadr (should-error (org-test-follow (format "[[vopa-video:%s::0:05]]" url))
                                             :type 'user-error))
                         "Cannot seek to 5: error running command"))
          (should (equal (org-test-video-buffers) (list buffer))))
      (org-test-kill-videos)
      (delete-process server))))

(defvar vopa-video-mpv-resume)
(defvar vopa-video-mpv-resume-directory)

(ert-deftest org-test-link-time-beats-a-resumed-position ()
  "A file left at 5 s would resume there; its link's time wins."
  (let* ((vopa-video-mpv-resume t)
         (vopa-video-mpv-resume-directory
          (make-temp-file (expand-file-name "resume-" integration-scratch) t))
         (file (org-test-media))
         (since (float-time)))
    (unwind-protect
        (let ((buffer (vopa-video-mpv-play file)))
          (should (org-test-wait-position buffer 0 since))
          (vopa-video-mpv--command (buffer-local-value 'vopa-video-mpv--current buffer)
                                   "seek" "5" "absolute")
          (should (org-test-wait-position buffer 5 (float-time)))
          (kill-buffer buffer)
          (should (directory-files vopa-video-mpv-resume-directory nil "\\`[^.]"))
          (setq since (float-time))
          (let ((logged (with-current-buffer (messages-buffer) (point-max))))
            (org-test-follow (format "[[vopa-video:%s::0:20]]" file))
            (should (org-test-wait-position (car (org-test-video-buffers)) 20 since))
            ;; Nor does it say that it resumed.
            (should-not (string-match-p "Resuming" (with-current-buffer (messages-buffer)
                                                     (buffer-substring logged (point-max)))))))
      (org-test-kill-videos))))

(ert-deftest org-test-failed-seek-after-a-resume-is-told ()
  "The link's seek over a resumed position runs from a timer: its failure is
said, not signalled as a timer's error.  Real libmpv fails no seek of a
file playing: the module's command call fails it here."
  (let* ((vopa-video-mpv-resume t)
         (vopa-video-mpv-resume-directory
          (make-temp-file (expand-file-name "resume-" integration-scratch) t))
         (file (org-test-media))
         (seeks 0))
    (unwind-protect
        (let* ((buffer (vopa-video-mpv-play file))
               (real-command (symbol-function 'vopa-video-mpv--native-command)))
          (should (org-test-wait-position buffer 0 (float-time)))
          (vopa-video-mpv--command (buffer-local-value 'vopa-video-mpv--current buffer)
                                   "seek" "5" "absolute")
          (should (org-test-wait-position buffer 5 (float-time)))
          (kill-buffer buffer)
          (let ((logged (with-current-buffer (messages-buffer) (point-max))))
            (cl-letf (((symbol-function 'vopa-video-mpv--native-command)
                       (lambda (player args)
                         (if (not (equal (car args) "seek"))
                             (funcall real-command player args)
                           (cl-incf seeks)
                           '(-12 . "error running command")))))
              (org-test-follow (format "[[vopa-video:%s::0:20]]" file))
              (should (vopa-test-wait (lambda () (> seeks 0))))
              (sit-for 0.1))
            (let ((said (with-current-buffer (messages-buffer)
                          (buffer-substring logged (point-max)))))
              (should (string-match-p "^Cannot seek to 20: error running command$" said))
              (should-not (string-match-p "Error running timer" said)))))
      (org-test-kill-videos))))

(ert-deftest org-test-store-and-insert-the-position ()
  "`org-store-link' and the insert command write the paused video's moment."
  (let ((notes (generate-new-buffer "notes.org")))
    (unwind-protect
        (let* ((file (org-test-media))
               (link (format "vopa-video:%s::00:17" (abbreviate-file-name file)))
               (video (progn (switch-to-buffer notes)
                             (org-mode)
                             (insert "Notes: ")
                             (org-test-follow (format "[[vopa-video:%s::17]]" file))
                             (car (org-test-video-buffers)))))
          ;; Paused at 17 s exactly, however slowly this machine got there.
          (should (org-test-wait-position video 17 (- (float-time) 10)))
          (with-current-buffer video
            (vopa-video-mpv--command vopa-video-mpv--current "set" "pause" "yes")
            (vopa-video-mpv--command vopa-video-mpv--current "seek" "17" "absolute")
            (should (org-test-wait-position video 17 (float-time)))
            (call-interactively #'org-store-link)
            (should (equal (car org-stored-links) (list link "talk.mkv at 00:17")))
            (should (eq (key-binding (kbd "C-c C-l")) #'vopa-video-mpv-org-insert-link))
            (should (cl-find-if (lambda (keys) (equal (aref keys 0) 'menu-bar))
                                (where-is-internal #'vopa-video-mpv-org-insert-link)))
            (call-interactively #'vopa-video-mpv-org-insert-link)
            (let ((current-prefix-arg '(4)))
              (call-interactively #'vopa-video-mpv-org-insert-link)))
          (with-current-buffer notes
            (should (equal (buffer-string)
                           (format "Notes: [[%s][talk.mkv at 00:17]]00:17" link)))
            ;; From the notes, the command links the last video buffer here.
            (erase-buffer)
            (vopa-video-mpv-org-insert-link)
            (should (equal (buffer-string) (format "[[%s][talk.mkv at 00:17]]" link)))))
      (kill-buffer notes)
      (org-test-kill-videos))))

(ert-deftest org-test-export-shows-the-time ()
  "HTML links to the file at the time; plain text says the time."
  (pcase-dolist (`(,backend ,link ,expected)
                 '((html "[[vopa-video:/m/talk.mp4::1:02:03]]"
                         "<a href=\"file:///m/talk.mp4#t=3723\">talk.mp4 at 1:02:03</a>")
                   (html "[[vopa-video:/m/talk.mp4::75][The demo]]"
                         "<a href=\"file:///m/talk.mp4#t=75\">The demo (01:15)</a>")
                   (ascii "[[vopa-video:/m/talk.mp4::01:15][Demo at 01:15]]" "Demo at 01:15")
                   (ascii "[[vopa-video:/m/talk.mp4]]" "/m/talk.mp4")))
    (let ((output (org-export-string-as link backend t)))
      (should (string-search expected output)))))

(provide 'org-test)
;;; org-test.el ends here
