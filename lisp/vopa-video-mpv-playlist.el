;;; vopa-video-mpv-playlist.el --- Playlists of video buffers  -*- lexical-binding: t; -*-

;; Copyright (C) 2026 The vopa-video-mpv developers
;; SPDX-License-Identifier: GPL-3.0-or-later

;; This file is not part of GNU Emacs.

;;; Commentary:

;; A video buffer plays a playlist when given several files or a
;; directory; its mode line then says which entry plays ("3/12").
;; `vopa-video-mpv-playlist' lists the entries in a buffer of their own,
;; where RET plays one, `d' removes one and `a' appends files.  That
;; buffer goes with its video.

;;; Code:

(require 'vopa-video-mpv)
(require 'tabulated-list)

(defcustom vopa-video-mpv-video-extensions
  '("3gp" "asf" "avi" "flv" "m2ts" "m4v" "mkv" "mov" "mp4" "mpeg" "mpg"
    "ogv" "vob" "webm" "wmv")
  "Extensions of the files that count as videos, in lower case.
A directory given to `vopa-video-mpv-play' plays the files it holds
with these extensions; `vopa-video-mpv-find-file-mode' opens them in
video buffers.  MPEG transport streams, \"ts\" and \"mts\", are not
among them by default: TypeScript sources have those extensions
too, and `find-file' would play them.  Add them when you edit no
TypeScript."
  :type '(repeat string)
  :group 'vopa-video-mpv)

(defun vopa-video-mpv--video-file-p (file)
  "Non-nil when FILE's extension is one of `vopa-video-mpv-video-extensions'."
  (let ((extension (file-name-extension file)))
    (and extension (member (downcase extension) vopa-video-mpv-video-extensions) t)))

(defun vopa-video-mpv--directory-videos (dir)
  "The video files in DIR, sorted by name."
  (or (cl-remove-if-not (lambda (file) (and (file-regular-p file) (vopa-video-mpv--video-file-p file)))
                        (directory-files (expand-file-name dir) t "\\`[^.]"))
      (user-error "No video files in %s (see `vopa-video-mpv-video-extensions')" dir)))

(defun vopa-video-mpv--expand-directories (sources)
  "Replace each local directory among SOURCES by its video files."
  (mapcan (lambda (source)
            (if (and (not (vopa-video-mpv--url-p source))
                     (not (equal source ""))
                     (file-directory-p source))
                (vopa-video-mpv--directory-videos source)
              (list source)))
          sources))

;;;; Where the playlist is, in the mode line

(defvar-local vopa-video-mpv--playlist-position ""
  "Which playlist entry this video buffer plays, for its mode line.")

(defun vopa-video-mpv--playlist-entries (session &optional observed)
  "SESSION's playlist as libmpv gives it: a list of alists.
OBSERVED non-nil takes what the player's events brought last, rather
than the value now (see `vopa-video-mpv--current-value')."
  (if observed
      (vopa-video-mpv--value session "playlist")
    (vopa-video-mpv--current-value session "playlist" nil)))

(defun vopa-video-mpv--follow-entry-name (session &optional observed)
  "Name SESSION's buffer, and its playlist buffer, after the entry it plays.
A buffer that the user renamed keeps their name.  OBSERVED is as
for `vopa-video-mpv--playlist-changed'."
  (let ((video (vopa-video-mpv--session-buffer session))
        (path (if observed
                  (vopa-video-mpv--value session "path")
                (vopa-video-mpv--current-value session "path" 'string)))
        (list (vopa-video-mpv--playlist-buffer session)))
    (when path
      (vopa-video-mpv--rename-buffer video (vopa-video-mpv--buffer-name path)))
    (when list
      (vopa-video-mpv--rename-buffer list (vopa-video-mpv--playlist-name video)))))

(defun vopa-video-mpv--playlist-name (video)
  "Name of the playlist buffer of the buffer VIDEO, after what VIDEO plays."
  (let ((name (buffer-name video)))
    (format "*playlist: %s*"
            (if (string-match "\\`\\*video: \\(.*\\)\\*\\(?:<[0-9]+>\\)?\\'" name)
                (match-string 1 name)
              name))))

(defun vopa-video-mpv--count-shown (session count observed)
  "How many entries SESSION's mode line counts, COUNT being the playlist's length.
The video's start appends its entries one by one, and the events may
tell of each in turn (\" 1/2\", then \" 1/3\"): until they have told
of all of them, or a command of the user's has changed the playlist,
those entries are counted.  OBSERVED is as for
`vopa-video-mpv--playlist-changed'."
  (let ((appended (vopa-video-mpv--session-appended session)))
    (if (and observed appended (< count appended))
        appended
      (setf (vopa-video-mpv--session-appended session) nil)
      count)))

(defun vopa-video-mpv--playlist-changed (session &optional observed)
  "Show SESSION's playlist position in its mode line and playlist buffer.
Both buffers are named after the entry playing.  OBSERVED non-nil
takes the values that the player's events brought last; after a
command of the user's, the values now (see `vopa-video-mpv--current-value')."
  (vopa-video-mpv--follow-entry-name session observed)
  (let* ((count (vopa-video-mpv--count-shown
                 session
                 (or (if observed
                         (vopa-video-mpv--value session "playlist-count")
                       (vopa-video-mpv--current-value session "playlist-count" 'int))
                     0)
                 observed))
         (pos (if observed
                  (vopa-video-mpv--value session "playlist-pos")
                (vopa-video-mpv--current-value session "playlist-pos" 'int)))
         (text (if (and (> count 1) pos (>= pos 0))
                   (format " %d/%d" (1+ pos) count)
                 "")))
    (with-current-buffer (vopa-video-mpv--session-buffer session)
      (unless (equal text vopa-video-mpv--playlist-position)
        (setq vopa-video-mpv--playlist-position text)
        (force-mode-line-update)))
    (let ((list (vopa-video-mpv--playlist-buffer session)))
      (when list
        (with-current-buffer list (vopa-video-mpv--playlist-refresh observed))))))

(defun vopa-video-mpv--playlist-event (session event)
  "Follow SESSION's playlist, or its position, after EVENT, a change of either."
  (when (and (eq (plist-get event :event) 'property-change)
             (member (plist-get event :name) '("playlist-count" "playlist-pos" "playlist" "path")))
    (vopa-video-mpv--playlist-changed session t)))

(add-hook 'vopa-video-mpv--event-functions #'vopa-video-mpv--playlist-event)

;;;; The playlist buffer

(defvar-local vopa-video-mpv--playlist-video nil
  "The video buffer whose playlist this buffer shows.")

(defun vopa-video-mpv--playlist-buffer (session)
  "The live playlist buffer of SESSION, or nil."
  (cl-find-if (lambda (buffer)
                (eq (buffer-local-value 'vopa-video-mpv--playlist-video buffer)
                    (vopa-video-mpv--session-buffer session)))
              (buffer-list)))

(defun vopa-video-mpv--playlist-close (session)
  "Kill SESSION's playlist buffer, giving back the windows that showed it.
Once the player is gone the list has nothing left to show or play."
  (let ((list (vopa-video-mpv--playlist-buffer session)))
    (when list
      ;; Quitting a selected window selects another, and makes its buffer
      ;; current: the video's hooks and its new mode would go on there.
      (save-current-buffer
        (dolist (window (get-buffer-window-list list nil t))
          (when (window-live-p window)
            (quit-restore-window window))))
      (kill-buffer list))))

(add-hook 'vopa-video-mpv--stop-functions #'vopa-video-mpv--playlist-close)

(defun vopa-video-mpv--playlist-session ()
  "The session of the video whose playlist is in the current buffer."
  (let ((video vopa-video-mpv--playlist-video))
    (or (and (buffer-live-p video) (buffer-local-value 'vopa-video-mpv--current video))
        (user-error "The video of this playlist is gone"))))

(defun vopa-video-mpv--entry-name (entry)
  "What to call the playlist ENTRY: its title, else its file's name."
  (let ((file (cdr (assoc "filename" entry))))
    (or (cdr (assoc "title" entry))
        (if (vopa-video-mpv--url-p file) file (file-name-nondirectory file)))))

(defun vopa-video-mpv--playlist-refresh (&optional observed)
  "Read the playlist of this buffer's video again and show it.
OBSERVED is as for `vopa-video-mpv--playlist-entries'."
  (vopa-video-mpv--playlist-read observed)
  (tabulated-list-print t))

(defun vopa-video-mpv--playlist-read (&optional observed)
  "Read the playlist of this buffer's video into `tabulated-list-entries'.
OBSERVED is as for `vopa-video-mpv--playlist-entries'."
  (let ((session (vopa-video-mpv--playlist-session)))
    (setq tabulated-list-entries
          (cl-loop for entry in (vopa-video-mpv--playlist-entries session observed)
                   for index from 0
                   for file = (cdr (assoc "filename" entry))
                   collect (list index
                                 (vector (if (cdr (assoc "current" entry)) "▶" " ")
                                         (number-to-string (1+ index))
                                         (vopa-video-mpv--entry-name entry)
                                         (if (vopa-video-mpv--url-p file)
                                             ""
                                           (abbreviate-file-name (file-name-directory file)))))))))

(defvar vopa-video-mpv-playlist-mode-map
  (let ((map (make-sparse-keymap)))
    (define-key map (kbd "RET") #'vopa-video-mpv-playlist-play)
    (define-key map (kbd "d") #'vopa-video-mpv-playlist-remove)
    (define-key map (kbd "a") #'vopa-video-mpv-playlist-append)
    map)
  "Keys of playlist buffers.")

(define-derived-mode vopa-video-mpv-playlist-mode tabulated-list-mode "Playlist"
  "Major mode of a video buffer's playlist.
The entry playing now is marked with ▶.

\\{vopa-video-mpv-playlist-mode-map}"
  :group 'vopa-video-mpv
  (setq tabulated-list-format [("" 1 nil) ("#" 4 nil :right-align t) ("Name" 40 nil)
                               ("Directory" 0 nil)]
        tabulated-list-padding 1)
  (add-hook 'tabulated-list-revert-hook #'vopa-video-mpv--playlist-read nil t)
  (tabulated-list-init-header))

(defun vopa-video-mpv-playlist ()
  "Show the playlist of the current video buffer in a buffer of its own."
  (interactive)
  (let* ((session (vopa-video-mpv--session))
         (video (current-buffer))
         (buffer (or (vopa-video-mpv--playlist-buffer session)
                     (generate-new-buffer (vopa-video-mpv--playlist-name video)))))
    (with-current-buffer buffer
      (unless (derived-mode-p 'vopa-video-mpv-playlist-mode)
        (vopa-video-mpv-playlist-mode)
        (setq vopa-video-mpv--given-name (buffer-name)))
      (setq vopa-video-mpv--playlist-video video)
      (vopa-video-mpv--playlist-refresh))
    (pop-to-buffer buffer)))

(defun vopa-video-mpv--playlist-index ()
  "Index of the playlist entry at point."
  (or (tabulated-list-get-id) (user-error "No playlist entry here")))

(defun vopa-video-mpv--playlist-run (&rest args)
  "Run libmpv command ARGS for this playlist's video, then show the playlist again.
While the file opens, the playlist now would wait for libmpv's core:
it is shown as the events last told, and again once they tell of the
change."
  (let ((session (vopa-video-mpv--playlist-session)))
    (with-current-buffer (vopa-video-mpv--session-buffer session)
      (apply #'vopa-video-mpv--run args))
    ;; The entries the start appended are no longer what is counted.
    (setf (vopa-video-mpv--session-appended session) nil)
    (vopa-video-mpv--playlist-changed session (not (vopa-video-mpv--settled-p session)))))

(defun vopa-video-mpv-playlist-play ()
  "Play the playlist entry at point."
  (interactive)
  (let ((session (vopa-video-mpv--playlist-session))
        (index (vopa-video-mpv--playlist-index)))
    (with-current-buffer (vopa-video-mpv--session-buffer session)
      (vopa-video-mpv--move-in-playlist session (list "playlist-play-index" index) index))
    (vopa-video-mpv--playlist-changed session (not (vopa-video-mpv--settled-p session)))))

(defun vopa-video-mpv-playlist-remove ()
  "Remove the playlist entry at point; removing the one playing plays the next."
  (interactive)
  (let ((index (vopa-video-mpv--playlist-index)))
    (vopa-video-mpv--playlist-run "playlist-remove" index)
    (forward-line 0)))

(defun vopa-video-mpv-playlist-append (files)
  "Append FILES, or the video files of a directory, to the playlist.
A video that stopped, its playlist emptied, plays them.
Interactively, ask for a file or directory."
  (interactive (list (list (read-file-name "Append video file or directory: " nil nil t))))
  (dolist (file (vopa-video-mpv--normalize-sources files))
    (vopa-video-mpv--playlist-run "loadfile" file "append-play")))

(provide 'vopa-video-mpv-playlist)
;;; vopa-video-mpv-playlist.el ends here
