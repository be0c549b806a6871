;;; vopa-video-mpv-files.el --- Videos from Dired and `find-file'  -*- lexical-binding: t; -*-

;; Copyright (C) 2026 The vopa-video-mpv developers
;; SPDX-License-Identifier: GPL-3.0-or-later

;; This file is not part of GNU Emacs.

;;; Commentary:

;; In Dired, `vopa-video-mpv-dired-play' plays the file at point, or the
;; marked files as a playlist.  Loading the package binds no Dired key;
;; `vopa-video-mpv-dired-mode' binds it to V (in place of
;; `dired-do-run-mail'):
;;
;;   (add-hook 'dired-mode-hook #'vopa-video-mpv-dired-mode)
;;
;; The global `vopa-video-mpv-find-file-mode' makes `find-file' of a
;; video file (see `vopa-video-mpv-video-extensions') play it in a video
;; buffer rather than visit its bytes, which are then never read.

;;; Code:

(require 'vopa-video-mpv)

(declare-function dired-get-marked-files "dired" (&optional localp arg filter distinguish-one-marked error))
(declare-function dired-get-filename "dired" (&optional localp no-error-if-not-filep))
(declare-function vopa-video-mpv--preload "vopa-video-mpv-module" ())

;;;; Dired

(defun vopa-video-mpv--dired-file ()
  "The file at point in a Dired buffer, or nil."
  (and (derived-mode-p 'dired-mode)
       (dired-get-filename nil t)))

(defun vopa-video-mpv--read-file (prompt)
  "Read a file or directory to play, asking with PROMPT (no colon).
In Dired, the file at point is the default.  libmpv loads meanwhile."
  (vopa-video-mpv--preload)
  (let ((default (vopa-video-mpv--dired-file)))
    (read-file-name (format-prompt prompt (and default (file-name-nondirectory default)))
                    nil default t)))

;; The autoloads of this file's commands load the package's main file,
;; which loads this one: loading this file first would load it twice.
;;;###autoload (autoload 'vopa-video-mpv-dired-play "vopa-video-mpv" "Play the marked files of this Dired buffer, or the file at point." t)
;;;###autoload (autoload 'vopa-video-mpv-dired-mode "vopa-video-mpv" "Bind a key in Dired to play videos." t)
;;;###autoload (autoload 'vopa-video-mpv-find-file-mode "vopa-video-mpv" "Make `find-file' of a video file play it in a video buffer." t)
;;;###autoload (defvar vopa-video-mpv-find-file-mode nil "Non-nil when `vopa-video-mpv-find-file-mode' is on.")
;;;###autoload (custom-autoload 'vopa-video-mpv-find-file-mode "vopa-video-mpv" nil)

(defun vopa-video-mpv-dired-play ()
  "Play the marked files of this Dired buffer as a playlist, or the file at point."
  (interactive)
  (unless (derived-mode-p 'dired-mode)
    (user-error "Not in a Dired buffer"))
  (vopa-video-mpv-play (or (dired-get-marked-files nil nil nil nil t)
                           (user-error "No file here"))))

(defvar vopa-video-mpv-dired-mode-map
  (let ((map (make-sparse-keymap)))
    (define-key map (kbd "V") #'vopa-video-mpv-dired-play)
    map)
  "Keys of `vopa-video-mpv-dired-mode'.")

(define-minor-mode vopa-video-mpv-dired-mode
  "Bind \\<vopa-video-mpv-dired-mode-map>\\[vopa-video-mpv-dired-play] in Dired to play videos.
It plays the marked files as a playlist, or the file at point.
Turn it on in every Dired buffer with
  (add-hook \\='dired-mode-hook #\\='vopa-video-mpv-dired-mode)

\\{vopa-video-mpv-dired-mode-map}"
  :lighter nil
  :group 'vopa-video-mpv)

;;;; find-file

(defun vopa-video-mpv--find-file-noselect (find-file filename &rest args)
  "Around FIND-FILE, play FILENAME in a video buffer when it is a video file.
Return the video buffer.  Other files, and ARGS, go to FIND-FILE
untouched, and so does a literal visit (its RAWFILE argument).
A file that plays already in a video buffer of its own gives that buffer."
  (let ((file (expand-file-name filename)))
    (if (or (nth 1 args)
            (not (vopa-video-mpv--video-file-p file))
            (not (file-regular-p file))
            (file-remote-p file))
        (apply find-file filename args)
      (or (vopa-video-mpv--playing file)
          ;; `find-file' and its kin show the buffer where they were asked to.
          (save-window-excursion (vopa-video-mpv-play file))
          (user-error "%s plays once the module is built" (file-name-nondirectory file))))))

(defun vopa-video-mpv--playing (file)
  "The video buffer that was started on FILE alone, or nil."
  (let ((session (cl-find-if (lambda (session)
                               (and (equal (vopa-video-mpv--session-source session) file)
                                    (<= (or (vopa-video-mpv--get session "playlist-count" 'int) 0) 1)))
                             vopa-video-mpv--sessions)))
    (and session (vopa-video-mpv--session-buffer session))))

(define-minor-mode vopa-video-mpv-find-file-mode
  "Make `find-file' of a video file play it in a video buffer.
The file is never read into a buffer.  Which files are videos:
`vopa-video-mpv-video-extensions'.  The command `find-file-literally' still
visits the bytes."
  :global t
  :group 'vopa-video-mpv
  (if vopa-video-mpv-find-file-mode
      (advice-add 'find-file-noselect :around #'vopa-video-mpv--find-file-noselect)
    (advice-remove 'find-file-noselect #'vopa-video-mpv--find-file-noselect)))

(provide 'vopa-video-mpv-files)

;;; vopa-video-mpv-files.el ends here
