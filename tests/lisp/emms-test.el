;;; emms-test.el --- EMMS playing through the package, with real libmpv  -*- lexical-binding: t; -*-

;;; Commentary:
;; An EMMS playlist of generated video and sound files, driven by EMMS's own
;; commands.  EMMS is the Debian package emms (see scripts/deps).

;;; Code:

(require 'integration-helpers)

(defconst emms-test-directory
  (or (and (locate-library "emms") (file-name-directory (locate-library "emms")))
      "/usr/share/emacs/site-lisp/emms/")
  "Where Debian's EMMS lives; -Q leaves it off `load-path'.")
(add-to-list 'load-path emms-test-directory)
(unless (locate-library "emms")
  (error "EMMS is missing: install the Debian package emms (scripts/deps)"))

(integration-compile "vopa-video-mpv-emms")
(require 'vopa-video-mpv)
(require 'emms)
(require 'emms-source-file)
(require 'emms-playlist-mode)

(setq vopa-video-mpv-module-file vopa-test-module
      vopa-video-mpv-mpv-options vopa-test-options
      vopa-video-mpv-display-method 'ppm
      emms-player-list '(vopa-video-mpv-emms-player))

(defvar emms-test-log nil
  "EMMS hooks that ran, newest first.")
(dolist (hook '(emms-player-started-hook emms-player-stopped-hook emms-player-finished-hook))
  (add-hook hook (lambda () (push hook emms-test-log))))

(defun emms-test-video-buffers ()
  "Live video buffers."
  (seq-filter (lambda (b) (buffer-local-value 'vopa-video-mpv--current b)) (buffer-list)))

(defun emms-test-playlist (&rest files)
  "Make FILES EMMS's current playlist, the first one selected."
  (emms-playlist-current-clear)
  (mapc #'emms-add-file files)
  (with-current-buffer emms-playlist-buffer
    (emms-playlist-select-first))
  (setq emms-test-log nil))

(defun emms-test-playing ()
  "The path that the track EMMS plays through us has, or nil."
  (and vopa-video-mpv-emms--session
       (vopa-video-mpv--get vopa-video-mpv-emms--session "path" 'string)))

(defun emms-test-position ()
  "Position of the track EMMS plays."
  (integration-position vopa-video-mpv-emms--session))

(defun emms-test-cleanup ()
  "Stop EMMS and kill every video buffer."
  (emms-stop)
  (mapc #'kill-buffer (emms-test-video-buffers)))

(ert-deftest emms-test-loads-with-emms-only ()
  "The player appears when EMMS loads, whichever of the two loads first."
  (dolist (order '((vopa-video-mpv emms) (emms vopa-video-mpv)))
    (let ((result (vopa-test-emacs
                   nil
                   `(progn
                      (setq load-path (append ',(integration-load-path) (list ,emms-test-directory)
                                              load-path))
                      (require ',(car order))
                      (let ((early (featurep 'vopa-video-mpv-emms)))
                        (require ',(cadr order))
                        (prin1 (list early (and (boundp 'vopa-video-mpv-emms-player)
                                                (functionp (emms-player-get 'vopa-video-mpv-emms-player
                                                                            'start))))))))))
      (should (equal result (cons 0 (list nil t)))))))

(ert-deftest emms-test-playlist-of-video-and-sound ()
  "EMMS's commands act on the video; ended tracks lead EMMS to the next."
  (let ((long (integration-video "long.mkv" 30))
        (sound (integration-audio "sound.wav" 1.5))
        (short (integration-video "short.mkv" 1.5)))
    (unwind-protect
        (progn
          (emms-test-playlist long sound short)
          (emms-start)
          (should (eq emms-player-playing-p 'vopa-video-mpv-emms-player))
          (let ((buffer (car (emms-test-video-buffers))))
            (should (eq buffer (window-buffer (selected-window))))
            (should (vopa-test-wait (lambda () (equal (emms-test-playing) long))))
            (should (vopa-test-wait #'emms-test-position))
            ;; Pause and seek as EMMS's commands do them.
            (emms-pause)
            (should (vopa-video-mpv--get vopa-video-mpv-emms--session "pause" 'bool))
            (emms-seek-to 20)
            (emms-seek 5)
            (should (vopa-test-wait (lambda () (let ((p (emms-test-position))) (and p (<= 24.9 p 25.2))))))
            (emms-pause)
            (should-not (vopa-video-mpv--get vopa-video-mpv-emms--session "pause" 'bool))
            ;; A pause made in the video buffer reaches EMMS.
            (with-current-buffer buffer (vopa-video-mpv-pause))
            (should (vopa-test-wait (lambda () emms-player-paused-p)))
            ;; Next: the video stops with its buffer, the sound plays with none.
            (emms-next)
            (should-not (buffer-live-p buffer))
            (should-not (emms-test-video-buffers))
            (should (vopa-test-wait (lambda () (equal (emms-test-playing) sound)))))
          ;; The sound ends by itself; EMMS plays the short video, which ends too.
          (should (vopa-test-wait (lambda () (emms-test-video-buffers)) 20))
          (should (vopa-test-wait (lambda () (not emms-player-playing-p)) 20))
          (should (equal (reverse emms-test-log)
                         '(emms-player-started-hook emms-player-stopped-hook
                           emms-player-started-hook emms-player-finished-hook
                           emms-player-started-hook emms-player-finished-hook)))
          ;; The last video stays on its last picture.
          (should (equal (mapcar (lambda (b) (vopa-video-mpv--session-source
                                              (buffer-local-value 'vopa-video-mpv--current b)))
                                 (emms-test-video-buffers))
                         (list short))))
      (emms-test-cleanup))))

(ert-deftest emms-test-killing-the-video-stops-emms ()
  "Killing the video buffer is a stop: EMMS does not go on to the next track."
  (let ((long (integration-video "long.mkv" 30))
        (sound (integration-audio "sound.wav" 1.5)))
    (unwind-protect
        (progn
          (emms-test-playlist long sound)
          (emms-start)
          (should (vopa-test-wait (lambda () (equal (emms-test-playing) long))))
          (kill-buffer (car (emms-test-video-buffers)))
          (should-not emms-player-playing-p)
          (should (equal emms-test-log '(emms-player-stopped-hook emms-player-started-hook)))
          (should-not vopa-video-mpv-emms--session))
      (emms-test-cleanup))))

(ert-deftest emms-test-next-video-takes-the-last-window ()
  "A video after an ended one shows in its window, and the old buffer goes."
  (let ((short (integration-video "short.mkv" 1.5))
        (long (integration-video "long.mkv" 30)))
    (unwind-protect
        (progn
          (emms-test-playlist short long)
          (let ((window (split-window)))
            (with-selected-window window (emms-start))
            (let ((first (window-buffer window)))
              (should (vopa-test-wait (lambda () (not (eq (window-buffer window) first))) 20))
              (should-not (buffer-live-p first))
              (should (vopa-test-wait (lambda () (equal (emms-test-playing) long))))
              (should (eq vopa-video-mpv-emms--buffer (window-buffer window))))))
      (emms-test-cleanup)
      (delete-other-windows))))

(ert-deftest emms-test-same-video-again-keeps-its-name ()
  "A video played again after it ended takes its name back, not NAME<2>:
the buffer of the ended track lives on until the new one is made."
  (let ((short (integration-video "short.mkv" 1.5)))
    (unwind-protect
        (progn
          (emms-test-playlist short short)
          (emms-start)
          (let ((first (car (emms-test-video-buffers))))
            (should (vopa-test-wait (lambda () (not (buffer-live-p first))) 20))
            (should (equal (mapcar #'buffer-name (emms-test-video-buffers)) '("*video: short.mkv*")))))
      (emms-test-cleanup))))

(provide 'emms-test)
;;; emms-test.el ends here
