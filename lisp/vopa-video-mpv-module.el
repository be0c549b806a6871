;;; vopa-video-mpv-module.el --- Finding, building, loading and calling the module  -*- lexical-binding: t; -*-

;; Copyright (C) 2026 The vopa-video-mpv developers
;; SPDX-License-Identifier: GPL-3.0-or-later

;; This file is not part of GNU Emacs.

;;; Commentary:

;; Where the native module vopa-video-mpv.so is found, how it is built
;; with CMake when it is missing, and the wrappers through which every
;; other file of the package calls it.

;;; Code:

(require 'vopa-video-mpv)

(declare-function vopa-video-mpv--native-available-p "ext:vopa-video-mpv-module" (&optional library))
(declare-function vopa-video-mpv--native-version "ext:vopa-video-mpv-module" ())
(declare-function vopa-video-mpv--native-preload "ext:vopa-video-mpv-module" ())
(declare-function vopa-video-mpv--native-module-version "ext:vopa-video-mpv-module" ())
(declare-function vopa-video-mpv--native-create "ext:vopa-video-mpv-module" (&optional options))
(declare-function vopa-video-mpv--native-create-gpu "ext:vopa-video-mpv-module" (&optional options))
(declare-function vopa-video-mpv--native-gpu-available-p "ext:vopa-video-mpv-module" ())
(declare-function vopa-video-mpv--native-gpu-configure "ext:vopa-video-mpv-module"
                  (player title frame-x frame-y frame-w frame-h child x y w h show &optional window-id))
(declare-function vopa-video-mpv--native-gpu-redraw "ext:vopa-video-mpv-module" (player))
(declare-function vopa-video-mpv--native-gpu-place-failed-p "ext:vopa-video-mpv-module" (player))
(declare-function vopa-video-mpv--native-gpu-snapshot-tiff-file "ext:vopa-video-mpv-module" (player path w h))
(declare-function vopa-video-mpv--native-destroy "ext:vopa-video-mpv-module" (player))
(declare-function vopa-video-mpv--native-command "ext:vopa-video-mpv-module" (player args))
(declare-function vopa-video-mpv--native-command-async "ext:vopa-video-mpv-module" (player id args))
(declare-function vopa-video-mpv--native-get-property "ext:vopa-video-mpv-module" (player name &optional format))
(declare-function vopa-video-mpv--native-poll-events "ext:vopa-video-mpv-module" (player))
(declare-function vopa-video-mpv--native-observe-property "ext:vopa-video-mpv-module" (player name &optional format))
(declare-function vopa-video-mpv--native-quiet-sound-libraries "ext:vopa-video-mpv-module" ())
(declare-function vopa-video-mpv--native-frame-ready-p "ext:vopa-video-mpv-module" (player))
(declare-function vopa-video-mpv--native-render-ppm "ext:vopa-video-mpv-module" (player w h))
(declare-function vopa-video-mpv--native-render-tiff-file "ext:vopa-video-mpv-module" (player path w h))
(declare-function vopa-video-mpv--native-render-cells "ext:vopa-video-mpv-module" (player w h map full &optional across strings paint face rows))
(declare-function vopa-video-mpv--native-cell-paint "ext:vopa-video-mpv-module" (width rows))
(declare-function vopa-video-mpv--native-async-start "ext:vopa-video-mpv-module" (player prefix w h &optional fps))
(declare-function vopa-video-mpv--native-async-resize "ext:vopa-video-mpv-module" (player w h &optional fps))
(declare-function vopa-video-mpv--native-async-take "ext:vopa-video-mpv-module" (player))
(declare-function vopa-video-mpv--native-async-free-buffers "ext:vopa-video-mpv-module" (player))

;;;; Finding, building and loading the module

(defconst vopa-video-mpv--directory
  (file-name-directory (or (macroexp-file-name) buffer-file-name default-directory))
  "Directory that this package was loaded from.")

(defun vopa-video-mpv--source-directory ()
  "Top of the source tree with the module's CMakeLists.txt, or nil."
  (cl-find-if (lambda (dir) (file-exists-p (expand-file-name "CMakeLists.txt" dir)))
              (list vopa-video-mpv--directory
                    (file-name-directory (directory-file-name vopa-video-mpv--directory)))))

(defun vopa-video-mpv--build-dir ()
  "Directory in which the module is built."
  (file-name-as-directory
   (expand-file-name (or vopa-video-mpv-build-directory
                         (expand-file-name "build" (or (vopa-video-mpv--source-directory)
                                                       vopa-video-mpv--directory))))))

(defun vopa-video-mpv--module-candidates ()
  "Files that may hold the module, in the order they are tried."
  (let ((name (concat "vopa-video-mpv" module-file-suffix))
        (env (getenv "VOPA_VIDEO_MPV_MODULE")))
    (delete-dups
     (delq nil
           (list vopa-video-mpv-module-file
                 (and env (not (equal env "")) env)
                 (expand-file-name name vopa-video-mpv--directory)
                 (expand-file-name name (expand-file-name "build" vopa-video-mpv--directory))
                 (expand-file-name name (vopa-video-mpv--build-dir)))))))

(defconst vopa-video-mpv--module-version-needed 10
  "The oldest module version that this package works with.
The module says its version with `vopa-video-mpv--native-module-version';
one without that function is version 1.")

(defvar vopa-video-mpv--module-loaded-from nil
  "File that the package loaded the module from, or nil.")

(defun vopa-video-mpv--module-version ()
  "Version of the loaded module."
  (if (fboundp 'vopa-video-mpv--native-module-version)
      (vopa-video-mpv--native-module-version)
    1))

(defun vopa-video-mpv--check-module-version ()
  "Signal a `user-error' when the loaded module is older than this package needs.
Emacs cannot unload a module, nor load a newer build of the same file
in its place: only a new Emacs session can load the new module."
  (let ((version (vopa-video-mpv--module-version)))
    (when (< version vopa-video-mpv--module-version-needed)
      (user-error "The vopa-video-mpv module%s is older than this package (version %d, needs %d): %s"
                  (if vopa-video-mpv--module-loaded-from
                      (format " loaded from %s" (abbreviate-file-name vopa-video-mpv--module-loaded-from))
                    "")
                  version vopa-video-mpv--module-version-needed
                  "rebuild it (M-x vopa-video-mpv-build-module), then restart Emacs, which cannot unload a module it has loaded"))))

(defun vopa-video-mpv--load-module-file (file)
  "Load the module FILE, an absolute file name, and note where it came from."
  (module-load file)
  (setq vopa-video-mpv--module-loaded-from file))

(defun vopa-video-mpv--load-module ()
  "Load the module unless it is loaded; return non-nil when it is.
Signal a `user-error' when the module is older than this package."
  (when (or (fboundp 'vopa-video-mpv--native-version)
            (let ((file (and module-file-suffix
                             (cl-find-if #'file-exists-p (vopa-video-mpv--module-candidates)))))
              (when file
                (vopa-video-mpv--load-module-file (expand-file-name file))
                t)))
    (vopa-video-mpv--check-module-version)
    t))

(defun vopa-video-mpv--preload ()
  "Start loading libmpv off Emacs's thread, if the module is at hand.
Called as a command asks which file to play: libmpv's libraries take
a tenth of a second or more to load, which the answer then hides."
  (when (and module-file-suffix
             (ignore-errors (vopa-video-mpv--load-module))
             (fboundp 'vopa-video-mpv--native-preload))
    (vopa-video-mpv--native-preload)))

(defun vopa-video-mpv--call-with-module (function)
  "Call FUNCTION once the module is loaded, offering to build it first.
Return FUNCTION's value, or nil when it waits for a build."
  (cond ((not module-file-suffix)
         (user-error "This Emacs was built without dynamic module support"))
        ((vopa-video-mpv--load-module) (funcall function))
        ((and (vopa-video-mpv--source-directory)
              (y-or-n-p "The vopa-video-mpv module is not built yet.  Build it now with CMake? "))
         (vopa-video-mpv-build-module (lambda (ok) (when ok (funcall function))))
         nil)
        (t (user-error "The vopa-video-mpv module is missing: %s"
                       "build it with M-x vopa-video-mpv-build-module, or set `vopa-video-mpv-module-file'"))))

(defun vopa-video-mpv--build-command (source build)
  "Shell command that builds the module from SOURCE into BUILD."
  (let* ((cmake (or (executable-find "cmake")
                    (user-error "CMake is missing: install the Debian package cmake")))
         (q #'shell-quote-argument)
         (build-step (format "%s --build %s --target vopa-video-mpv"
                             (funcall q cmake) (funcall q build))))
    (if (file-exists-p (expand-file-name "CMakeCache.txt" build))
        build-step
      ;; A fresh tree gets only what the module needs; an existing one keeps
      ;; its own configuration.
      (format "%s -S %s -B %s %s-DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DVOPA_SANITIZER_VARIANTS=OFF -DVOPA_BENCH=OFF && %s"
              (funcall q cmake) (funcall q source) (funcall q build)
              (if (executable-find "ninja") "-G Ninja " "")
              build-step))))

;;;###autoload (autoload 'vopa-video-mpv-build-module "vopa-video-mpv" "Build the module with CMake, showing the output in a compilation buffer." t)
(defun vopa-video-mpv-build-module (&optional callback)
  "Build the module with CMake, showing the output in a compilation buffer.
When the build ends, load the module and call CALLBACK, if given,
with t on success and nil on failure."
  (interactive)
  (let* ((source (or (vopa-video-mpv--source-directory)
                     (user-error "No CMakeLists.txt found near %s to build the module from"
                                 vopa-video-mpv--directory)))
         (build (vopa-video-mpv--build-dir))
         (command (vopa-video-mpv--build-command source build))
         (buffer (let ((default-directory source))
                   (compilation-start command nil (lambda (_) "*vopa-video-mpv build*")))))
    (with-current-buffer buffer
      (add-hook 'compilation-finish-functions
                (lambda (_buffer status)
                  (vopa-video-mpv--build-finished status build callback))
                nil t))
    buffer))

(defun vopa-video-mpv--build-finished (status build callback)
  "Load the module that a build into BUILD made, or report its failure.
STATUS is the compilation's end message; CALLBACK, when non-nil, is
called with t on success and nil on failure."
  (let* ((file (expand-file-name (concat "vopa-video-mpv" module-file-suffix) build))
         (ok (and (string-prefix-p "finished" status) (file-exists-p file))))
    (cond ((not ok)
           (message "Building the vopa-video-mpv module failed (%s); see the buffer *vopa-video-mpv build*"
                    (string-trim status)))
          ;; The module loaded before stays: Emacs cannot unload it.
          ((fboundp 'vopa-video-mpv--native-version)
           (setq ok nil)
           (message "Built %s; restart Emacs to use it: the module loaded before stays until Emacs exits"
                    file))
          (t
           (vopa-video-mpv--load-module-file file)
           (message "Built and loaded %s" file)))
    (when callback (funcall callback ok))))

;;;; Calls into the module
;;
;; Every module call of the package goes through these wrappers.

(cl-defstruct (vopa-video-mpv--session
               (:constructor vopa-video-mpv--session-make)
               (:copier nil))
  "One video buffer's player and display state."
  player method source buffer timer directory
  video box size shown pace hidden cells
  (detail 0) detail-cost band picture-cost owed
  image image-size error path
  status (status-time 0.0)
  gpu-place
  file-start loaded audio-only placeholder reload-start past-end seek-target seek-from
  overlays reconfig-time sound-opening audio-unsaid values sub-url
  started pending-entry taken settled moved ring-start opening edited newest replies
  appended leaving)

(defun vopa-video-mpv--moving-command-p (args)
  "Non-nil when the libmpv command ARGS would move the position in the file."
  (pcase args
    (`(,(or "seek" "frame-step" "frame-back-step" "revert-seek" "sub-seek") . ,_) t)
    (`(,(or "add" "set" "cycle" "multiply") ,(or "chapter" "time-pos" "percent-pos" "playback-time") . ,_)
     t)))

(defun vopa-video-mpv--editing-command-p (args)
  "Non-nil when the libmpv command ARGS may change the playlist or its place.
That is the entries, their looping or the entry playing."
  (pcase args
    (`(,(or "loadfile" "loadlist" "playlist-clear" "playlist-remove" "playlist-move"
            "playlist-shuffle" "playlist-unshuffle" "playlist-next" "playlist-prev"
            "playlist-play-index" "stop")
       . ,_)
     t)
    (`(,_ "loop-playlist" . ,_) t)))

(defvar vopa-video-mpv--last-reply-id 0
  "The id of the last command sent with `vopa-video-mpv--command-async'.")

(defun vopa-video-mpv--failure-text (result)
  "Text for the failure RESULT, a (CODE . TEXT) pair: TEXT, else CODE."
  (or (cdr result) (format "error %s" (car result))))

(defun vopa-video-mpv--send (session async args)
  "Run libmpv command ARGS for SESSION, or with ASYNC send it.
Return nil on success (or once sent), else libmpv's text."
  (let ((moving (vopa-video-mpv--moving-command-p args))
        (editing (vopa-video-mpv--editing-command-p args)))
    (when (or moving editing)
      ;; A file started before the command is not one it changes.
      (vopa-video-mpv--take-events session)
      (when moving
        (setf (vopa-video-mpv--session-moved session) t))
      (when editing
        (setf (vopa-video-mpv--session-edited session) t))))
  (let* ((player (vopa-video-mpv--session-player session))
         (strings (mapcar (lambda (arg) (if (numberp arg) (number-to-string arg) arg)) args))
         (id (and async (cl-incf vopa-video-mpv--last-reply-id)))
         (result (if async
                     (vopa-video-mpv--native-command-async player id strings)
                   (vopa-video-mpv--native-command player strings))))
    ;; Until its file ends: a reply's failure undoes it.
    (when (and (not (consp result))
               (member (car args) '("playlist-next" "playlist-prev" "playlist-play-index")))
      (setf (vopa-video-mpv--session-leaving session) t))
    (cond ((consp result) (vopa-video-mpv--failure-text result))
          (async (push (cons id args) (vopa-video-mpv--session-replies session))
                 nil))))

(defun vopa-video-mpv--command (session &rest args)
  "Run libmpv command ARGS for SESSION; nil on success, else libmpv's text.
Numbers among ARGS are passed as their decimal text.  A command that
moves the position is noted in the session until its next file starts,
and so is one that edits the playlist (see `vopa-video-mpv--take-events'):
the events tell its effect only later."
  (vopa-video-mpv--send session nil args))

(defun vopa-video-mpv--command-async (session &rest args)
  "Send libmpv command ARGS for SESSION, not waiting for libmpv's core.
As `vopa-video-mpv--command', but nil once the command is sent: the
reply comes among the events, which say a failure then (see
`vopa-video-mpv--reply-event').  While a file opens, libmpv's core
takes a command only between its steps: a command that waits for it
holds Emacs 200 ms and more then.  libmpv 0.35 runs the commands sent so
in the order they were sent, with the waited ones among them."
  (vopa-video-mpv--send session t args))

(defun vopa-video-mpv--get (session name &optional format)
  "Read property NAME of SESSION's player in FORMAT (see the module)."
  (vopa-video-mpv--native-get-property (vopa-video-mpv--session-player session) name format))

(defconst vopa-video-mpv--observed-properties
  '(("time-pos" . float) ("duration" . float) ("pause" . bool) ("eof-reached" . bool)
    ("paused-for-cache" . bool) ("idle-active" . bool) ("playlist-count" . int)
    ("playlist-pos" . int) ("playlist-playing-pos" . int) ("playlist" . node)
    ("options/start" . string) ("volume" . float) ("speed" . float)
    ("mute" . bool) ("media-title" . string)
    ("vid" . string) ("dwidth" . int) ("dheight" . int) ("container-fps" . float)
    ("estimated-vf-fps" . float) ("path" . string) ("current-ao" . string)
    ("options/aid" . string) ("track-list" . node) ("ab-loop-a" . float) ("ab-loop-b" . float)
    ("loop-playlist" . string))
  "The properties that a player's events keep up to date, and their formats.
While libmpv opens a file, its core answers a property read only
between its steps, some of which take 100 ms: the refresh, the mode
line and the header line take these values from the events instead,
so that Emacs waits on no read then.
Not the cache's state: libmpv does not tell of its every change, and
it is shown only while a stream buffers or gives no picture, when
libmpv's core waits for the network and answers at once.")

(defun vopa-video-mpv--observe (session)
  "Have the events of SESSION's player bring the observed properties' values."
  (setf (vopa-video-mpv--session-values session) (make-hash-table :test 'equal)
        (vopa-video-mpv--session-newest session) (make-hash-table :test 'equal))
  (pcase-dolist (`(,name . ,format) vopa-video-mpv--observed-properties)
    (vopa-video-mpv--native-observe-property (vopa-video-mpv--session-player session) name format)))

(defun vopa-video-mpv--value (session name)
  "The last value that SESSION's events brought for the observed property NAME.
Nil when it is unavailable, or has not come yet."
  (let ((values (vopa-video-mpv--session-values session)))
    (and values (gethash name values))))

(defun vopa-video-mpv--newest-value (session name)
  "The newest value of the observed property NAME of SESSION's player.
That is the value of its last change among the events taken so far
\(see `vopa-video-mpv--take-events'), handled or not, else
`vopa-video-mpv--value'."
  (let* ((newest (vopa-video-mpv--session-newest session))
         (value (if newest (gethash name newest 'none) 'none)))
    (if (eq value 'none)
        (vopa-video-mpv--value session name)
      value)))

(defun vopa-video-mpv--take-events (session)
  "Take the pending events of SESSION's player, for `vopa-video-mpv--events'.
What they tell of the file's opening is noted at once: see
`vopa-video-mpv--settled-p' and `vopa-video-mpv--loading-p'."
  (let ((events (vopa-video-mpv--native-poll-events (vopa-video-mpv--session-player session))))
    (dolist (event events)
      (pcase (plist-get event :event)
        ('property-change
         ;; Noted here, beneath any holding back of the events: what
         ;; the events tell of the opening and the values go together.
         (let ((newest (vopa-video-mpv--session-newest session)))
           (when newest
             (puthash (plist-get event :name) (plist-get event :value) newest))))
        ((and (or 'start-file 'end-file) kind)
         (setf (vopa-video-mpv--session-settled session) nil
               (vopa-video-mpv--session-moved session) nil
               (vopa-video-mpv--session-edited session) nil
               (vopa-video-mpv--session-leaving session) nil
               (vopa-video-mpv--session-opening session) (and (eq kind 'start-file) 'started)))
        ('file-loaded
         (when (vopa-video-mpv--session-opening session)
           (setf (vopa-video-mpv--session-opening session) 'loaded)))
        ('playback-restart
         (setf (vopa-video-mpv--session-settled session) t
               (vopa-video-mpv--session-opening session) nil))))
    (setf (vopa-video-mpv--session-taken session)
          (nconc (vopa-video-mpv--session-taken session) events))))

(defun vopa-video-mpv--events (session)
  "Take the pending events of SESSION's player, oldest first.
Those taken ahead of time by `vopa-video-mpv--take-events' come first."
  (vopa-video-mpv--take-events session)
  (prog1 (vopa-video-mpv--session-taken session)
    (setf (vopa-video-mpv--session-taken session) nil)))

(defun vopa-video-mpv--settled-p (session)
  "Non-nil when SESSION's player plays a file that it is done opening.
From a file's start until its playback first begins, libmpv's core
answers a read only between its steps, and trying the audio outputs
can take 200 ms: a read would hold Emacs that long.  The events are
taken first, so that this holds for now, not for the last refresh:
the refresh may be far behind, or stopped while the buffer is hidden."
  (vopa-video-mpv--take-events session)
  (vopa-video-mpv--session-settled session))

(defun vopa-video-mpv--loading-p (session)
  "Non-nil while SESSION's file is between `file-loaded' and its playback.
That is when a read waits on libmpv's core (see
`vopa-video-mpv--settled-p'), and when the events have told what the
file's start set: its path, its place in the playlist.  The events are
taken first."
  (and (not (vopa-video-mpv--settled-p session))
       (eq (vopa-video-mpv--session-opening session) 'loaded)))

(defun vopa-video-mpv--current-read-waits-p (session)
  "Non-nil when `vopa-video-mpv--current-value' of SESSION would wait.
It waits for libmpv's core while the file loads, after a command
that changed the playlist since the file started, such as the
appending of a playlist's entries as its first file starts."
  (and (vopa-video-mpv--loading-p session)
       (vopa-video-mpv--session-edited session)))

(defun vopa-video-mpv--playlist-read-waits-p (session)
  "Non-nil when reading where SESSION's playlist stands would wait.
That is as for `vopa-video-mpv--current-read-waits-p', and also from a
command that leaves the file until the next file has loaded: libmpv's
core closes the one and opens the other, and answers a read only
between its steps, which can be 200 ms apart."
  (or (vopa-video-mpv--current-read-waits-p session)
      (vopa-video-mpv--session-leaving session)
      (not (or (vopa-video-mpv--settled-p session) (vopa-video-mpv--loading-p session)))))

(defun vopa-video-mpv--current-value (session name format)
  "Property NAME of SESSION's player now, as a read in FORMAT gives it.
NAME is observed.  While the file loads, and no command has changed
the playlist since it started, the events' newest value is as right
as a read, which would wait: that value is taken."
  (if (and (vopa-video-mpv--loading-p session)
           (not (vopa-video-mpv--session-edited session)))
      (vopa-video-mpv--newest-value session name)
    (vopa-video-mpv--get session name format)))

(defun vopa-video-mpv--frame-ready-p (session)
  "Non-nil when SESSION's player has a new frame to show."
  (vopa-video-mpv--native-frame-ready-p (vopa-video-mpv--session-player session)))

(defun vopa-video-mpv--render-ppm (session width height)
  "Render SESSION's current frame at WIDTH x HEIGHT as a PPM image."
  (vopa-video-mpv--native-render-ppm (vopa-video-mpv--session-player session) width height))

(defun vopa-video-mpv--render-cells (session width height map full across &optional strings paint face rows)
  "Render SESSION's current frame at WIDTH x HEIGHT as lines of half blocks.
MAP is the channel map or nil; FULL non-nil asks for every line, else
only those that changed since the last call.  Each line shows ACROSS
colours across its WIDTH cells.  STRINGS, a vector of the lines'
strings or nil, gets the text of changed lines written into them;
with PAINT (see `vopa-video-mpv--cell-paint') and FACE, a function
of a face key giving its face, the module paints their faces too.
ROWS, (FROM . TO), asks for those lines only: from line 0 of a new
frame, from a later line of the frame the last call began.  See the
module."
  (vopa-video-mpv--native-render-cells (vopa-video-mpv--session-player session)
                                       width height map full across strings paint face rows))

(defun vopa-video-mpv--cell-paint (width rows)
  "Make the module's record of what ROWS half-block lines of WIDTH cells show.
It keeps their runs of one face; none is known at first."
  (vopa-video-mpv--native-cell-paint width rows))

(defun vopa-video-mpv--write-tiff (session file width height)
  "Write SESSION's current frame at WIDTH x HEIGHT to the TIFF FILE."
  (let ((player (vopa-video-mpv--session-player session)))
    (if (eq (vopa-video-mpv--session-method session) 'gpu)
        (vopa-video-mpv--native-gpu-snapshot-tiff-file player file width height)
      (vopa-video-mpv--native-render-tiff-file player file width height))))

(defun vopa-video-mpv--ring-pace (session)
  "Most frames a second for SESSION's ring, following `vopa-video-mpv-ring-fps'.
0 means no limit, as does the video's own rate before it is known."
  (let ((rate (if (eq vopa-video-mpv-ring-fps 'video)
                  (let ((fps (or (vopa-video-mpv--value session "container-fps")
                                 (vopa-video-mpv--value session "estimated-vf-fps"))))
                    ;; libmpv's estimate of an even rate strays a
                    ;; rounding either side of it (60.00000000000016).
                    (and fps (> fps 0) (ceiling (- fps 0.001))))
                vopa-video-mpv-ring-fps)))
    (if (and (integerp rate) (> rate 0)) rate 0)))

(defun vopa-video-mpv--ring-size (session width height &optional pace)
  "Have SESSION's background ring render at WIDTH x HEIGHT, starting it if need be.
PACE, most frames a second, defaults to `vopa-video-mpv--ring-pace'.
A ring started here is at its start size until its first file is
shown: see `vopa-video-mpv--ring-fit'."
  (let ((player (vopa-video-mpv--session-player session))
        (pace (or pace (vopa-video-mpv--ring-pace session))))
    (setf (vopa-video-mpv--session-pace session) pace)
    (or (vopa-video-mpv--native-async-resize player width height pace)
        (prog1 (vopa-video-mpv--native-async-start
                player (expand-file-name "frame" (vopa-video-mpv--session-directory session))
                width height pace)
          (setf (vopa-video-mpv--session-ring-start session) (cons width height))))))

(defun vopa-video-mpv--ring-free-buffers (session)
  "Have SESSION's ring free the picture buffers made for its first picture.
For a file that gives none: sound only, or one that failed to open.
The ring made them at its window's size before it knew; a later
picture makes them again."
  (when (eq (vopa-video-mpv--session-method session) 'ring)
    (vopa-video-mpv--native-async-free-buffers (vopa-video-mpv--session-player session))))

(defun vopa-video-mpv--ring-take (session)
  "The newest ring image of SESSION not shown yet, or nil.
A list (FILE SEQ WIDTH HEIGHT): SEQ numbers the ring's frames.  A ring
directory that vanished (a temp cleaner, the user) is made again,
private, so that the pictures resume."
  (let ((taken (cdr (vopa-video-mpv--native-async-take
                     (vopa-video-mpv--session-player session))))
        (dir (vopa-video-mpv--session-directory session)))
    (unless (file-directory-p dir)
      (with-file-modes #o700 (make-directory dir t)))
    (and taken (file-readable-p (car taken)) taken)))

(defun vopa-video-mpv--gpu-scale (frame)
  "Device pixels per point on FRAME's display, as the GPU overlay counts them.
GDK_SCALE when it is a positive number, else Xft.dpi over 96, else 1."
  (let* ((gdk (string-to-number (or (getenv "GDK_SCALE" frame) "")))
         (resources (and (<= gdk 0)
                         (ignore-errors (x-window-property "RESOURCE_MANAGER" frame "STRING" 0))))
         (dpi (and resources (string-match "^Xft\\.dpi:[ \t]*\\([0-9.]+\\)" resources)
                   (string-to-number (match-string 1 resources)))))
    (cond ((> gdk 0) gdk)
          ((and dpi (> dpi 0)) (/ dpi 96.0))
          (t 1))))

(defun vopa-video-mpv--gpu-place (session window x y width height show)
  "Place SESSION's GPU overlay at X Y WIDTH HEIGHT inside WINDOW's frame.
SHOW nil hides it.  Coordinates are pixels relative to the frame's
text area.  The overlay's own thread does it a moment later: return
non-nil when the request is on its way, nil when it cannot be.
Whether the frame was found shows later, in
`vopa-video-mpv--gpu-place-failed-p'."
  (let* ((frame (window-frame window))
         (edges (frame-edges frame 'outer-edges))
         (scale (float (vopa-video-mpv--gpu-scale frame)))
         (points (lambda (n) (/ n scale))))
    (vopa-video-mpv--native-gpu-configure
     (vopa-video-mpv--session-player session)
     (or (frame-parameter frame 'title) (frame-parameter frame 'name))
     (funcall points (nth 0 edges)) (funcall points (nth 1 edges))
     (funcall points (frame-pixel-width frame)) (funcall points (frame-pixel-height frame))
     (and (frame-parent frame) t)
     (funcall points x) (funcall points y) (funcall points width) (funcall points height)
     show (frame-parameter frame 'window-id))))

(defun vopa-video-mpv--gpu-place-failed-p (session)
  "Non-nil when SESSION's overlay found no window for its last placement."
  (vopa-video-mpv--native-gpu-place-failed-p (vopa-video-mpv--session-player session)))

(defun vopa-video-mpv--gpu-redraw (session)
  "Have SESSION's GPU overlay draw its picture again."
  (vopa-video-mpv--native-gpu-redraw (vopa-video-mpv--session-player session)))

(defun vopa-video-mpv--destroy (session)
  "Tear SESSION's player down now."
  (vopa-video-mpv--native-destroy (vopa-video-mpv--session-player session)))

(defvar vopa-video-mpv--audio-output nil
  "What the players of this Emacs found of libmpv's audio outputs.
Nil before any player opened a file with sound, else the name of the
one that opened last, or `none' when none could.")

(defconst vopa-video-mpv--soundless-outputs "pipewire,pulse,alsa,jack"
  "The audio outputs of libmpv still tried once none of them could be opened.
These reach every sound server and the kernel's sound devices on
GNU/Linux, and fail at once where there is none.  libmpv's last,
SDL, only reaches the same systems, and takes about 100 ms to fail,
during which libmpv's core answers nothing and shows no picture.")

(defconst vopa-video-mpv--sound-files
  '("/dev/snd" "/dev/dsp" "/dev/audio" "/tmp/sndio" "pulse/native" "pipewire-0")
  "Files that show a sound device or server on GNU/Linux, when one is there.
A relative name is in the user's runtime directory ($XDG_RUNTIME_DIR).
They include what only SDL's output could reach (OSS, sndio).")

(defconst vopa-video-mpv--sound-variables
  '("PULSE_SERVER" "PIPEWIRE_REMOTE" "JACK_DEFAULT_SERVER" "AUDIODEVICE" "AUDIOSERVER"
    "SDL_AUDIODRIVER")
  "Environment variables that name a sound server or choose SDL's output.")

(defun vopa-video-mpv--sound-sign-p ()
  "Non-nil when a sound device or server may be there.
See `vopa-video-mpv--sound-files' and `vopa-video-mpv--sound-variables'."
  (let ((runtime (getenv "XDG_RUNTIME_DIR")))
    (or (cl-some (lambda (file)
                   (if (file-name-absolute-p file)
                       (file-exists-p file)
                     (and runtime (file-name-absolute-p runtime)
                          (file-exists-p (expand-file-name file runtime)))))
                 vopa-video-mpv--sound-files)
        (cl-some (lambda (name) (not (member (getenv name) '(nil ""))))
                 vopa-video-mpv--sound-variables))))

(defconst vopa-video-mpv--decoder-device-files '("/dev/dri/*" "/dev/nvidia*" "/dev/video*")
  "Wildcards of the devices that libmpv's hardware video decoders open.
VA-API, VDPAU and DRM go through /dev/dri, NVIDIA's decoders through
/dev/nvidia*, V4L2's memory-to-memory ones through /dev/video*.")

(defun vopa-video-mpv--hwdec-option ()
  "\"no\" where no hardware video decoder can be opened, else nil.
libmpv tries each of its hardware decoders as it opens a file's
video, before it decodes a frame, then falls back to the software
decoder: where none of their devices is there, a 720p file's first
picture on the background ring came 29 ms sooner without (medians of
20 runs, 123 against 94 ms; the tries alone are 9 ms of libmpv's log)."
  (and (eq system-type 'gnu/linux)
       (not (cl-some #'file-expand-wildcards vopa-video-mpv--decoder-device-files))
       "no"))

(defun vopa-video-mpv--audio-option ()
  "The \"ao\" option that what was learned of the audio outputs gives, or nil.
The output that opened last is tried first and, by the trailing
comma, the rest after it; where none opened, those that fail fast.
Before any player has told, those too where no sound device or
server shows itself: libmpv would try SDL's output last, which
reaches only what they do, and takes about 100 ms to fail."
  (pcase vopa-video-mpv--audio-output
    ((and (pred stringp) name) (concat name ","))
    ((guard (not (eq system-type 'gnu/linux))) nil)
    ('none vopa-video-mpv--soundless-outputs)
    ('nil (unless (vopa-video-mpv--sound-sign-p) vopa-video-mpv--soundless-outputs))))

(defun vopa-video-mpv--learn-audio-output (session)
  "Note which audio output SESSION's player opened for its file, if any.
Only a file with sound tells: one whose audio track was chosen and
could not be played means no output opened.  Not learned where the
user chose the outputs, nor from libmpv's null output."
  (unless (assoc "ao" vopa-video-mpv-mpv-options)
    (let ((output (or (vopa-video-mpv--value session "current-ao")
                      (and (vopa-video-mpv--sound-chosen-p session)
                           ;; The output's value may come in a later batch
                           ;; of events than the restart: ask before
                           ;; taking its absence for a failure.  Not
                           ;; while the file opens (a refresh that takes
                           ;; its events late), when the read waits.
                           (vopa-video-mpv--settled-p session)
                           (or (vopa-video-mpv--get session "current-ao" 'string)
                               'none)))))
      (unless (member output '(nil "null"))
        (setq vopa-video-mpv--audio-output output)))))

(defun vopa-video-mpv--sound-chosen-p (session)
  "Non-nil when SESSION's file has sound and its player was to play it."
  (and (not (equal (vopa-video-mpv--value session "options/aid") "no"))
       (cl-some (lambda (track) (equal (cdr (assoc "type" track)) "audio"))
                (vopa-video-mpv--value session "track-list"))))

(defvar vopa-video-mpv--silence-said nil
  "Non-nil once this Emacs has said that no audio output could be opened.")

(defun vopa-video-mpv--say-if-silent (session)
  "Say once per Emacs session when SESSION's file has sound that no output plays.
libmpv itself tells no one: a video over ssh, say, just plays mute.
It leaves the track when no output opens; while one opens for a new
track the track is kept."
  (when (and (not vopa-video-mpv--silence-said)
             ;; Read, not observed: libmpv tells no change of the track
             ;; when it leaves it.  Asked at the restart, after the opening.
             (not (vopa-video-mpv--get session "current-ao" 'string))
             (equal (vopa-video-mpv--get session "aid" 'string) "no")
             (vopa-video-mpv--sound-chosen-p session))
    (setq vopa-video-mpv--silence-said t)
    (vopa-video-mpv--say-too "vopa-video-mpv: No audio output could be opened; playing without sound")))

(defvar vopa-video-mpv--said nil
  "What the package last said in the echo area of its own accord.")

(defun vopa-video-mpv--say-too (text)
  "Show TEXT in the echo area below what the package said there last.
The notice comes a moment after what a file's start said, which
would otherwise vanish unread.  *Messages* logs TEXT alone."
  (let ((shown (current-message)))
    (message "%s" text)
    (when (and shown vopa-video-mpv--said (equal shown vopa-video-mpv--said))
      (let ((message-log-max nil))
        (message "%s\n%s" shown text)))))

(defun vopa-video-mpv--player-options ()
  "The libmpv options for a new player: the package's defaults, then the user's."
  (append (and vopa-video-mpv-decoder-threads
               `(("vd-lavc-threads" . ,(number-to-string vopa-video-mpv-decoder-threads))))
          (and vopa-video-mpv-scaler-threads
               `(("zimg-threads" . ,(number-to-string vopa-video-mpv-scaler-threads))))
          (let ((audio (and (not (assoc "ao" vopa-video-mpv-mpv-options))
                            (vopa-video-mpv--audio-option))))
            (and audio `(("ao" . ,audio))))
          (let ((hwdec (and (not (assoc "hwdec" vopa-video-mpv-mpv-options))
                            (vopa-video-mpv--hwdec-option))))
            (and hwdec `(("hwdec" . ,hwdec))))
          vopa-video-mpv-mpv-options))

(defun vopa-video-mpv--stderr-on-frames-p ()
  "Non-nil when standard error is the terminal that Emacs's text frames are on.
So it is in `emacs -nw', unless standard error was sent elsewhere."
  (and (cl-some (lambda (terminal)
                  (and (eq (terminal-live-p terminal) t) (controlling-tty-p terminal)))
                (terminal-list))
       ;; That terminal is Emacs's standard input.
       (equal (file-truename "/proc/self/fd/2") (file-truename "/proc/self/fd/0"))))

(defun vopa-video-mpv--quiet-sound-libraries ()
  "Keep the sound libraries from writing over the frames of `emacs -nw'.
They tell there why no output opens; an older module cannot stop them.
Emacs's own `play-sound' lets ALSA write again when it is done, and
libmpv opens an output for each file: after it too they are quieted."
  (when (and (fboundp 'vopa-video-mpv--native-quiet-sound-libraries)
             (vopa-video-mpv--stderr-on-frames-p))
    (vopa-video-mpv--native-quiet-sound-libraries)
    (advice-add 'play-sound-internal :around #'vopa-video-mpv--quiet-after-sound)))

(defun vopa-video-mpv--quiet-after-sound (play &rest args)
  "Call PLAY, `play-sound-internal', with ARGS; then quiet ALSA again."
  (unwind-protect (apply play args)
    (vopa-video-mpv--native-quiet-sound-libraries)))

(defun vopa-video-mpv--make-player (method)
  "Make a player whose pictures reach the screen by METHOD."
  (unless (vopa-video-mpv--native-available-p)
    (user-error "The libmpv library could not be loaded: install the Debian package libmpv2 %s"
                "(or name its file in the environment variable VOPA_VIDEO_MPV_LIBRARY)"))
  (vopa-video-mpv--quiet-sound-libraries)
  (if (eq method 'gpu)
      ;; A failed overlay is no failed player: the caller takes the ring.
      (vopa-video-mpv--native-create-gpu (vopa-video-mpv--player-options))
    (or (vopa-video-mpv--native-create (vopa-video-mpv--player-options))
        (error "The libmpv library could not start a player (check `vopa-video-mpv-mpv-options')"))))

(defun vopa-video-mpv--fallback-method ()
  "How to show video on a graphical frame when the GPU overlay fails."
  (if (image-type-available-p 'tiff) 'ring 'ppm))

(provide 'vopa-video-mpv-module)
;;; vopa-video-mpv-module.el ends here
