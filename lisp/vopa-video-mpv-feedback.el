;;; vopa-video-mpv-feedback.el --- Say what a video command did  -*- lexical-binding: t; -*-

;; Copyright (C) 2026 The vopa-video-mpv developers
;; SPDX-License-Identifier: GPL-3.0-or-later

;; This file is not part of GNU Emacs.

;;; Commentary:

;; After a command of a video buffer, the echo area says what it chose:
;; the subtitle or audio track ("Subtitles: 2/3 English (srt)"), the
;; points of an A-B loop, the volume, the speed.  Also here: adding an
;; external subtitle file.

;;; Code:

(require 'vopa-video-mpv)
(eval-when-compile (require 'subr-x))

(defcustom vopa-video-mpv-feedback t
  "Non-nil means commands of video buffers say in the echo area what they did."
  :type 'boolean
  :group 'vopa-video-mpv)

(defconst vopa-video-mpv--language-names
  '(("en" . "English") ("eng" . "English") ("fr" . "French") ("fre" . "French")
    ("fra" . "French") ("de" . "German") ("ger" . "German") ("deu" . "German")
    ("es" . "Spanish") ("spa" . "Spanish") ("it" . "Italian") ("ita" . "Italian")
    ("pt" . "Portuguese") ("por" . "Portuguese") ("nl" . "Dutch") ("dut" . "Dutch")
    ("nld" . "Dutch") ("ru" . "Russian") ("rus" . "Russian") ("ja" . "Japanese")
    ("jpn" . "Japanese") ("zh" . "Chinese") ("chi" . "Chinese") ("zho" . "Chinese")
    ("ko" . "Korean") ("kor" . "Korean") ("ar" . "Arabic") ("ara" . "Arabic")
    ("pl" . "Polish") ("pol" . "Polish") ("sv" . "Swedish") ("swe" . "Swedish")
    ("tr" . "Turkish") ("tur" . "Turkish") ("el" . "Greek") ("gre" . "Greek")
    ("ell" . "Greek") ("hi" . "Hindi") ("hin" . "Hindi"))
  "Names of the languages that tracks name most often, by ISO 639 code.")

(defconst vopa-video-mpv--subtitle-formats
  '(("subrip" . "srt") ("webvtt" . "vtt") ("hdmv_pgs_subtitle" . "pgs")
    ("dvd_subtitle" . "vobsub") ("mov_text" . "tx3g"))
  "Short names of subtitle formats by libmpv's codec name.")

(defconst vopa-video-mpv--track-kinds
  '((sub "sid" "Subtitles") (audio "aid" "Audio") (video "vid" "Video"))
  "Each kind of track: libmpv's property for the chosen one, and its label.")

(defun vopa-video-mpv--track-field (track name)
  "Field NAME of the TRACK alist from libmpv's track-list."
  (cdr (assoc name track)))

(defun vopa-video-mpv--track-label (track)
  "What to call TRACK: its title, else its language's name, and its format."
  (let* ((lang (vopa-video-mpv--track-field track "lang"))
         ;; libmpv titles an external file's track by its file name.
         (title (and (not (vopa-video-mpv--track-field track "external"))
                     (vopa-video-mpv--track-field track "title")))
         (codec (vopa-video-mpv--track-field track "codec"))
         (name (or title
                   (and lang (or (cdr (assoc (downcase lang) vopa-video-mpv--language-names))
                                 lang)))))
    (mapconcat
     #'identity
     (delq nil (list name
                     (and (equal (vopa-video-mpv--track-field track "type") "sub") codec
                          (format "(%s)" (or (cdr (assoc codec vopa-video-mpv--subtitle-formats))
                                             codec)))))
     " ")))

(defun vopa-video-mpv--track-message (session kind)
  "What SESSION's player plays for tracks of KIND (`sub', `audio', `video')."
  (pcase-let* ((`(,property ,label) (alist-get kind vopa-video-mpv--track-kinds))
               (type (symbol-name kind))
               (tracks (cl-remove-if-not
                        (lambda (track) (equal (vopa-video-mpv--track-field track "type") type))
                        (vopa-video-mpv--get session "track-list")))
               (id (vopa-video-mpv--get session property))
               (track (cl-find-if (lambda (track) (equal (vopa-video-mpv--track-field track "id") id))
                                  tracks)))
    (cond
     ((not tracks) (format "No %s in this file" (downcase label)))
     ((not track)
      (format "%s: off%s (%d %s)" label
              ;; libmpv leaves the audio track when no output opens for
              ;; it, and its choice goes back to "auto"; one turned off
              ;; is "no".
              (if (and (eq kind 'audio) tracks
                       (not (equal (vopa-video-mpv--get session "options/aid" 'string) "no"))
                       (not (vopa-video-mpv--get session "current-ao" 'string)))
                  ", no audio output could be opened"
                "")
              (length tracks) (if (= (length tracks) 1) "track" "tracks")))
     (t (string-trim-right
         (format "%s: %d/%d %s" label (1+ (cl-position track tracks)) (length tracks)
                 (vopa-video-mpv--track-label track)))))))

(defun vopa-video-mpv--ab-loop-message (session)
  "Where SESSION's A-B loop is."
  (let ((a (vopa-video-mpv--get session "ab-loop-a"))
        (b (vopa-video-mpv--get session "ab-loop-b")))
    (cond ((and (numberp a) (numberp b))
           (format "A-B loop: A %s, B %s" (vopa-video-mpv--format-time a)
                   (vopa-video-mpv--format-time b)))
          ((numberp a)
           (format "A-B loop: A %s, B not set" (vopa-video-mpv--format-time a)))
          (t "A-B loop: off"))))

(defun vopa-video-mpv--volume-message (session)
  "SESSION's volume, and whether it is muted."
  (format "Volume: %d%s" (round (or (vopa-video-mpv--get session "volume" 'float) 0))
          (if (vopa-video-mpv--get session "mute" 'bool) " (muted)" "")))

(defun vopa-video-mpv--speed-message (session)
  "SESSION's playback speed."
  (format "Speed: %.2fx" (or (vopa-video-mpv--get session "speed" 'float) 1.0)))

(defun vopa-video-mpv--feedback-text (session args)
  "What the libmpv command ARGS just did to SESSION, or nil for nothing to say."
  (pcase args
    (`("cycle" "sub" . ,_) (vopa-video-mpv--track-message session 'sub))
    (`("sub-add" . ,_) (vopa-video-mpv--track-message session 'sub))
    ;; Said once the new track has an output or none could be opened:
    ;; see `vopa-video-mpv-cycle-audio'.
    (`("cycle" "audio" . ,_) nil)
    (`("ab-loop" . ,_) (vopa-video-mpv--ab-loop-message session))
    (`(,_ ,(or "volume" "mute") . ,_) (vopa-video-mpv--volume-message session))
    (`(,_ "speed" . ,_) (vopa-video-mpv--speed-message session))))

(defun vopa-video-mpv--feedback (session args)
  "Say in the echo area what the libmpv command ARGS did to SESSION."
  (vopa-video-mpv--say (vopa-video-mpv--feedback-text session args)))

(defun vopa-video-mpv--say-audio-track (session)
  "Say which audio track SESSION's player plays, once its sound is settled."
  (vopa-video-mpv--say (vopa-video-mpv--track-message session 'audio)))

(defun vopa-video-mpv--say (text)
  "Show TEXT in the echo area, unless it is nil or feedback is off."
  (when (and text vopa-video-mpv-feedback)
    (setq vopa-video-mpv--said text)
    (message "%s" text)))

(defun vopa-video-mpv--file-language (file)
  "The language code that FILE's name gives, as in \"film.en.srt\", or nil."
  (let ((code (file-name-extension (file-name-sans-extension file))))
    (and code (string-match-p "\\`[[:alpha:]]\\{2,3\\}\\'" code) (downcase code))))

(defun vopa-video-mpv-sub-add (file)
  "Add the subtitle FILE to the video and show it.
FILE may also be a URL that libmpv reads, such as an http:// or
https:// address, which is read in the background: the echo area
says when its subtitles came, or that they did not.  A language code
before the extension, as in \"film.de.srt\", names the track's
language.  Interactively, ask for a file, or for a URL with a prefix
argument."
  (interactive (progn (vopa-video-mpv--session)
                      (list (if current-prefix-arg
                                (read-string "Add subtitle URL: ")
                              (read-file-name "Add subtitle file: " nil nil t)))))
  (vopa-video-mpv--session)
  (if (vopa-video-mpv--url-p file)
      (vopa-video-mpv--sub-add-url file)
    (let* ((file (expand-file-name file))
           (name (file-name-nondirectory file)))
      (cond ((file-remote-p file) (user-error "Only local subtitle files can be added: %s" file))
            ((file-directory-p file) (user-error "%s is a directory, not a subtitle file" file))
            ((not (file-regular-p file)) (user-error "No such subtitle file: %s" file))
            ((not (file-readable-p file)) (user-error "Cannot read %s" name))
            ((zerop (file-attribute-size (file-attributes file))) (user-error "%s is empty" name)))
      ;; With the file there and readable, its content is the fault.
      (vopa-video-mpv--sub-add file name (format "%s holds no subtitles that libmpv can read" name)))))

(defun vopa-video-mpv--sub-add (source name failure)
  "Add the subtitles of SOURCE as the track NAME and show them.
libmpv says only \"error running command\", whatever the fault: FAILURE
is what to say instead."
  (condition-case nil
      (apply #'vopa-video-mpv--run "sub-add" source "select" name
             (delq nil (list (vopa-video-mpv--file-language name))))
    (user-error (user-error "%s" failure))))

;;;; Subtitles from a URL

(defvar vopa-video-mpv--sub-url-grace 5.0
  "Seconds after libmpv's network timeout to wait for a URL's subtitles.
libmpv tells nothing of a command that it runs in the background:
when no track has come by then, it has given up.")

(cl-defstruct (vopa-video-mpv--sub-wait (:constructor vopa-video-mpv--sub-wait-make)
                                        (:copier nil))
  "Subtitles from a URL that a video buffer waits for."
  url tracks timer entry)

(defun vopa-video-mpv--sub-url-failure (url)
  "What to say when libmpv could not read subtitles from URL."
  (format "libmpv could not read subtitles from %s: %s" url
          "check the address, and that it serves a subtitle file"))

(defun vopa-video-mpv--url-tracks (tracks url)
  "How many of TRACKS were read from URL."
  (cl-count url tracks :test (lambda (url track)
                               (equal (vopa-video-mpv--track-field track "external-filename")
                                      url))))

(defun vopa-video-mpv--sub-add-url (url)
  "Add the subtitles at URL in the background, and say how it went.
Reading a URL can take libmpv's whole network timeout, during which
a command run in the foreground would hold Emacs, past \[keyboard-quit].
The track appearing in the observed track list tells it worked."
  (let* ((session (vopa-video-mpv--session))
         (name (file-name-nondirectory (car (split-string url "[?#]"))))
         (wait (+ (or (vopa-video-mpv--get session "network-timeout" 'float) 60.0)
                  vopa-video-mpv--sub-url-grace))
         ;; Counted before the command: libmpv may have read a nearby
         ;; server by the time the command returns.
         (tracks (vopa-video-mpv--url-tracks (vopa-video-mpv--get session "track-list") url))
         (failure (apply #'vopa-video-mpv--command session "async" "sub-add" url "select" name
                         (delq nil (list (vopa-video-mpv--file-language name))))))
    (when failure
      (user-error "%s" (vopa-video-mpv--sub-url-failure url)))
    (vopa-video-mpv--drop-sub-url session)
    (setf (vopa-video-mpv--session-sub-url session)
          (vopa-video-mpv--sub-wait-make
           :url url
           ;; The URL's tracks before: one more means it came.
           :tracks tracks
           :timer (run-at-time wait nil #'vopa-video-mpv--sub-url-timed-out session)
           ;; The playlist entry it is for.
           :entry (vopa-video-mpv--get session (format "playlist/%s/id"
                                                       (vopa-video-mpv--get session "playlist-playing-pos"))
                                       'int)))
    (vopa-video-mpv--say (format "Reading subtitles from %s..." url))))

(defun vopa-video-mpv--drop-sub-url (session)
  "Stop waiting for SESSION's subtitles from a URL, if it waits."
  (let ((pending (vopa-video-mpv--session-sub-url session)))
    (when pending
      (cancel-timer (vopa-video-mpv--sub-wait-timer pending))
      (setf (vopa-video-mpv--session-sub-url session) nil))))

(defun vopa-video-mpv--sub-url-timed-out (session)
  "Say that SESSION's subtitles from a URL did not come."
  (let ((pending (vopa-video-mpv--session-sub-url session)))
    (setf (vopa-video-mpv--session-sub-url session) nil)
    (when (and pending (buffer-live-p (vopa-video-mpv--session-buffer session)))
      (message "%s" (vopa-video-mpv--sub-url-failure (vopa-video-mpv--sub-wait-url pending))))))

(defun vopa-video-mpv--sub-url-event (session event)
  "Follow SESSION's subtitles from a URL through EVENT.
A new track from the URL means they came; another playlist entry
means they never will."
  (let ((pending (vopa-video-mpv--session-sub-url session)))
    (when pending
      (pcase (plist-get event :event)
        ;; Events of the file's own start may still be on their way.
        ('start-file (unless (eql (plist-get event :entry) (vopa-video-mpv--sub-wait-entry pending))
                       (vopa-video-mpv--drop-sub-url session)))
        ('property-change
         (when (and (equal (plist-get event :name) "track-list")
                    (> (vopa-video-mpv--url-tracks (plist-get event :value)
                                                   (vopa-video-mpv--sub-wait-url pending))
                       (vopa-video-mpv--sub-wait-tracks pending)))
           (vopa-video-mpv--drop-sub-url session)
           (vopa-video-mpv--say
            (concat "Added subtitles: "
                    (string-remove-prefix "Subtitles: "
                                          (vopa-video-mpv--track-message session 'sub))))))))))

(add-hook 'vopa-video-mpv--event-functions #'vopa-video-mpv--sub-url-event)
(add-hook 'vopa-video-mpv--stop-functions #'vopa-video-mpv--drop-sub-url)

(provide 'vopa-video-mpv-feedback)
;;; vopa-video-mpv-feedback.el ends here
