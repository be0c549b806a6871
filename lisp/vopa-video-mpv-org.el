;;; vopa-video-mpv-org.el --- Org links to a moment of a video  -*- lexical-binding: t; -*-

;; Copyright (C) 2026 The vopa-video-mpv developers

;; Author: The vopa-video-mpv developers <dev@vopa-video-mpv.invalid>
;; SPDX-License-Identifier: GPL-3.0-or-later

;; This file is not part of GNU Emacs.

;; This program is free software: you can redistribute it and/or modify
;; it under the terms of the GNU General Public License as published by
;; the Free Software Foundation, either version 3 of the License, or
;; (at your option) any later version.

;; This program is distributed in the hope that it will be useful,
;; but WITHOUT ANY WARRANTY; without even the implied warranty of
;; MERCHANTABILITY or FITNESS FOR A PARTICULAR PURPOSE.  See the
;; GNU General Public License for more details.

;; You should have received a copy of the GNU General Public License
;; along with this program.  If not, see <https://www.gnu.org/licenses/>.

;;; Commentary:

;; Org links of the type vopa-video: name a file and a moment in it,
;; as in [[vopa-video:~/talks/keynote.mp4::12:34]].  Following one plays
;; the file from that moment (or seeks there, when a video buffer plays
;; it already); `org-store-link' in a video buffer stores the file and
;; the current position; `vopa-video-mpv-org-insert-link' (C-c C-l in a
;; video buffer) writes such a link, or only the position with a prefix
;; argument, into the buffer you were in before: your notes.  Exported
;; links show the time.
;;
;; This file loads with Org: vopa-video-mpv.el requires it once `ol' is
;; loaded.

;;; Code:

(require 'ol)
(require 'vopa-video-mpv)
(eval-when-compile (require 'subr-x))
(require 'easymenu)

(defvar vopa-video-mpv-menu)

(declare-function org-export-derived-backend-p "ox" (backend &rest backends))

(defun vopa-video-mpv-org--split (path)
  "PATH of a vopa-video: link as (FILE . SECONDS); SECONDS nil when absent.
The time, \"1:23:45\", \"23:45\" or seconds, follows the last \"::\"."
  (if (not (string-match ".*\\(::\\)" path))
      (cons path nil)
    (let* ((file (substring path 0 (match-beginning 1)))
           (text (substring path (match-end 1)))
           (seconds (vopa-video-mpv--clock-seconds text)))
      (unless seconds
        (user-error "Not a time in a vopa-video: link: %s" text))
      (cons file seconds))))

(defun vopa-video-mpv-org--other-window ()
  "A window beside the notes for a video, as Org opens files in another window.
One showing a video already, else a new one, else the next."
  (or (cl-find-if (lambda (window)
                    (buffer-local-value 'vopa-video-mpv--current (window-buffer window)))
                  (window-list))
      (split-window-sensibly)
      (next-window)))

(defun vopa-video-mpv-org--play-from (source seconds)
  "Play SOURCE in a new video buffer from SECONDS; return the buffer.
libmpv's start option places the first picture there; it is cleared
once the file plays, so that later files start at their beginning."
  (let* ((vopa-video-mpv-mpv-options
          (if seconds
              (cons (cons "start" (number-to-string seconds)) vopa-video-mpv-mpv-options)
            vopa-video-mpv-mpv-options))
         (buffer (progn
                   ;; A file that is gone is told before a window is split for it.
                   (vopa-video-mpv--normalize-sources source)
                   (select-window (vopa-video-mpv-org--other-window))
                   (vopa-video-mpv-play source))))
    (when (and buffer seconds)
      (vopa-video-mpv-org--when-playing
       buffer (lambda (session position)
                (vopa-video-mpv--command session "set" "start" "none")
                ;; A resumed position (watch-later) overrides the start
                ;; option: the link's time wins, unless the user has moved
                ;; since (past the end, playback may begin only then).
                ;; Past the end, the seek notes the end, which libmpv
                ;; does not always tell.
                (when (and (not (vopa-video-mpv--session-moved session))
                           (or (> (abs (- position seconds)) 1)
                               (>= seconds (or (vopa-video-mpv--duration session t) 1.0e+INF))))
                  ;; From a timer: a failure is told, not signalled.
                  (condition-case failure
                      (vopa-video-mpv-org--seek session seconds)
                    (user-error (message "%s" (error-message-string failure))))))))
    buffer))

(defun vopa-video-mpv-org--seek (session seconds)
  "Send SESSION's video to SECONDS, as a video buffer's own seeks go.
A seek still landing is forgotten, not sent again over this one."
  (condition-case failure
      ;; Read only once the file plays: while it opens, a read would wait.
      (vopa-video-mpv--seek-to session seconds "absolute"
                               (vopa-video-mpv--duration session (vopa-video-mpv--settled-p session)))
    (user-error
     (user-error "Cannot seek to %s: %s" seconds
                 (string-remove-prefix "seek: " (cadr failure))))))

(defun vopa-video-mpv-org--when-playing (buffer function &optional tries)
  "Call FUNCTION with BUFFER's session and position once it plays.
Look every 50 ms, TRIES times at most (default 400).  The position is
read only once the file's playback has begun: while it loads, a read
waits (see `vopa-video-mpv--settled-p')."
  (let ((tries (or tries 400)))
    (run-with-timer
     0.05 nil
     (lambda ()
       (when (buffer-live-p buffer)
         (let* ((session (buffer-local-value 'vopa-video-mpv--current buffer))
                (position (and session (vopa-video-mpv--settled-p session)
                               (vopa-video-mpv--get session "time-pos" 'float))))
           (cond (position (funcall function session position))
                 ((and session (> tries 1))
                  (vopa-video-mpv-org--when-playing buffer function (1- tries))))))))))

;;;###autoload
(defun vopa-video-mpv-org-follow (path &optional _arg)
  "Play the video that the vopa-video: link PATH names, from its time.
PATH is FILE::TIME or FILE.  When a video buffer plays FILE already,
seek there and show that buffer instead of starting another player."
  (pcase-let* ((`(,file . ,seconds) (vopa-video-mpv-org--split path))
               (source (vopa-video-mpv--libmpv-source file))
               (session (vopa-video-mpv--session-playing source)))
    (if (not session)
        (vopa-video-mpv-org--play-from source seconds)
      (let ((buffer (vopa-video-mpv--session-buffer session)))
        (when seconds
          (vopa-video-mpv-org--seek session seconds))
        (pop-to-buffer buffer)
        buffer))))

(defun vopa-video-mpv-org--link-parts (session)
  "Link text and description for SESSION's file at its current position.
Return (LINK DESCRIPTION TIME), TIME as shown to the user."
  (let* ((source (vopa-video-mpv--current-source session))
         (position (or (vopa-video-mpv--position session)
                       (user-error "The video has no position yet")))
         (time (vopa-video-mpv--format-time position))
         (file (if (vopa-video-mpv--url-p source) source (abbreviate-file-name source))))
    (list (format "vopa-video:%s::%s" file time)
          (format "%s at %s" (vopa-video-mpv--source-name source) time)
          time)))

(defun vopa-video-mpv-org-store-link ()
  "Store a link to the current video buffer's file at its position."
  (when (and (derived-mode-p 'vopa-video-mpv-mode) vopa-video-mpv--current)
    (pcase-let ((`(,link ,description ,_) (vopa-video-mpv-org--link-parts
                                            vopa-video-mpv--current)))
      (org-link-store-props :type "vopa-video" :link link :description description))))

(defun vopa-video-mpv-org--escape-html (text)
  "TEXT with HTML's special characters escaped."
  (replace-regexp-in-string
   "[&<>\"]" (lambda (c) (pcase c ("&" "&amp;") ("<" "&lt;") (">" "&gt;") (_ "&quot;")))
   text t t))

(defun vopa-video-mpv-org-export (path description backend _info)
  "Export the vopa-video: link PATH with DESCRIPTION for BACKEND.
The time always shows: after a description that does not hold it.
HTML and Markdown link to the file with a media fragment (#t=SECONDS),
which browsers' video players honour."
  (pcase-let* ((`(,file . ,seconds) (vopa-video-mpv-org--split path))
               (time (and seconds (vopa-video-mpv--format-time seconds)))
               (text (cond ((null description)
                            (if time (format "%s at %s" (file-name-nondirectory file) time) file))
                           ((and time (not (string-search time description)))
                            (format "%s (%s)" description time))
                           (t description)))
               (target (concat (if (vopa-video-mpv--url-p file) file
                                 (concat "file://" (expand-file-name file)))
                               (if seconds (format "#t=%s" seconds) ""))))
    (cond ((org-export-derived-backend-p backend 'html)
           (format "<a href=\"%s\">%s</a>" (vopa-video-mpv-org--escape-html target)
                   (vopa-video-mpv-org--escape-html text)))
          ((org-export-derived-backend-p backend 'md)
           (format "[%s](%s)" text target))
          ((org-export-derived-backend-p backend 'latex)
           (format "\\href{%s}{%s}" target text))
          (t text))))

(defun vopa-video-mpv-org--notes-buffer ()
  "The buffer the user was in before the video buffer: the notes."
  (or (cl-find-if (lambda (buffer)
                    (and (not (eq buffer (current-buffer)))
                         (not (string-prefix-p " " (buffer-name buffer)))
                         (not (minibufferp buffer))
                         (not (buffer-local-value 'vopa-video-mpv--current buffer))))
                  (buffer-list (selected-frame)))
      (user-error "No other buffer to insert the link into")))

(defun vopa-video-mpv-org--video-session ()
  "The current buffer's session, else that of the most recently used video buffer."
  (or vopa-video-mpv--current
      (cl-some (lambda (buffer) (buffer-local-value 'vopa-video-mpv--current buffer))
               (buffer-list (selected-frame)))
      (user-error "No video is playing")))

(defun vopa-video-mpv-org--insert-into (buffer text)
  "Insert TEXT into BUFFER where its user left off: its window's point if shown."
  (let ((window (get-buffer-window buffer t)))
    (with-current-buffer buffer
      (when window (goto-char (window-point window)))
      (insert text)
      (when window (set-window-point window (point))))))

;;;###autoload
(defun vopa-video-mpv-org-insert-link (&optional position-only)
  "Insert a link to the video's current moment into your notes.
In a video buffer, insert into the buffer you were in before; in
another buffer, insert there a link to the most recently used
video buffer's moment.  With a prefix argument POSITION-ONLY,
insert only the position, as 12:34.  Return the inserted text."
  (interactive "P")
  (let* ((session (vopa-video-mpv-org--video-session))
         (target (if vopa-video-mpv--current (vopa-video-mpv-org--notes-buffer) (current-buffer)))
         (parts (vopa-video-mpv-org--link-parts session))
         (text (if position-only
                   (nth 2 parts)
                 (org-link-make-string (nth 0 parts) (nth 1 parts)))))
    (if (eq target (current-buffer))
        (insert text)
      (vopa-video-mpv-org--insert-into target text))
    (message "Inserted %s into %s" text (buffer-name target))
    text))

(org-link-set-parameters "vopa-video"
                         :follow #'vopa-video-mpv-org-follow
                         :store #'vopa-video-mpv-org-store-link
                         :export #'vopa-video-mpv-org-export)

(define-key vopa-video-mpv-mode-map (kbd "C-c C-l") #'vopa-video-mpv-org-insert-link)
(easy-menu-add-item vopa-video-mpv-menu nil
                    ["Link in Notes" vopa-video-mpv-org-insert-link] "A-B Loop")

(provide 'vopa-video-mpv-org)
;;; vopa-video-mpv-org.el ends here
