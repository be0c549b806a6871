;;; vopa-video-mpv.el --- Watch videos in Emacs buffers, played by libmpv  -*- lexical-binding: t; -*-

;; Copyright (C) 2026 The vopa-video-mpv developers

;; Author: The vopa-video-mpv developers <dev@vopa-video-mpv.invalid>
;; Version: 0.1.0
;; Package-Requires: ((emacs "28.1"))
;; Keywords: multimedia
;; URL: https://vopa-video-mpv.invalid/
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

;; `vopa-video-mpv-play' plays a file or URL in a buffer of its own,
;; with libmpv doing the decoding through the native module
;; vopa-video-mpv.so.  Called from Lisp with no argument it plays a
;; built-in test pattern, so the package can be tried with no media at
;; hand: M-x vopa-video-mpv-play-test-pattern.
;;
;; The picture follows the window's size and keeps the video's aspect
;; ratio.  How it reaches the screen is chosen per buffer (see
;; `vopa-video-mpv-display-method'): frames written by a background
;; thread to a ring of image files on graphical frames, frames rendered
;; on demand as PPM images where TIFF images are not available, and
;; coloured half-block characters in a text terminal.
;;
;; When the module has not been built, playing offers to build it with
;; CMake (see `vopa-video-mpv-build-module').
;;
;; Keys in a video buffer are listed by `describe-mode' (\\[describe-mode]).

;;; Code:

(require 'cl-lib)

(declare-function vopa-video-mpv--native-available-p "ext:vopa-video-mpv-module" (&optional library))
(declare-function vopa-video-mpv--native-version "ext:vopa-video-mpv-module" ())
(declare-function vopa-video-mpv--native-create "ext:vopa-video-mpv-module" (&optional options))
(declare-function vopa-video-mpv--native-create-gpu "ext:vopa-video-mpv-module" (&optional options))
(declare-function vopa-video-mpv--native-gpu-available-p "ext:vopa-video-mpv-module" ())
(declare-function vopa-video-mpv--native-gpu-configure "ext:vopa-video-mpv-module"
                  (player title frame-x frame-y frame-w frame-h child x y w h show &optional window-id))
(declare-function vopa-video-mpv--native-gpu-snapshot-tiff-file "ext:vopa-video-mpv-module" (player path w h))
(declare-function vopa-video-mpv--native-destroy "ext:vopa-video-mpv-module" (player))
(declare-function vopa-video-mpv--native-command "ext:vopa-video-mpv-module" (player args))
(declare-function vopa-video-mpv--native-get-property "ext:vopa-video-mpv-module" (player name &optional format))
(declare-function vopa-video-mpv--native-poll-events "ext:vopa-video-mpv-module" (player))
(declare-function vopa-video-mpv--native-frame-ready-p "ext:vopa-video-mpv-module" (player))
(declare-function vopa-video-mpv--native-render-ppm "ext:vopa-video-mpv-module" (player w h))
(declare-function vopa-video-mpv--native-render-tiff-file "ext:vopa-video-mpv-module" (player path w h))
(declare-function vopa-video-mpv--native-render-raw "ext:vopa-video-mpv-module" (player w h mode))
(declare-function vopa-video-mpv--native-async-start "ext:vopa-video-mpv-module" (player prefix w h &optional fps))
(declare-function vopa-video-mpv--native-async-resize "ext:vopa-video-mpv-module" (player w h &optional fps))
(declare-function vopa-video-mpv--native-async-take "ext:vopa-video-mpv-module" (player))

;;;; Options

(defgroup vopa-video-mpv nil
  "Watch videos in Emacs buffers, played by libmpv."
  :group 'multimedia
  :prefix "vopa-video-mpv-")

(defcustom vopa-video-mpv-module-file nil
  "File name of the compiled module, or nil to look for it.
When nil, the module is looked for in the file named by the
environment variable VOPA_VIDEO_MPV_MODULE, then next to this
package and in its build directory (`vopa-video-mpv-build-directory')."
  :type '(choice (const :tag "Look for it" nil) file))

(defcustom vopa-video-mpv-build-directory nil
  "Directory in which `vopa-video-mpv-build-module' builds the module.
When nil, the directory \"build\" in the package's source tree."
  :type '(choice (const :tag "build/ in the source tree" nil) directory))

(defcustom vopa-video-mpv-display-method 'auto
  "How the picture reaches the screen.
`auto' chooses by the frame: the GPU overlay where the module
offers one, the background ring on other graphical frames (or PPM
images when this Emacs cannot show TIFF images), and half-block
characters on a text terminal.  The other values force one way:
`gpu' draws through the module's GPU overlay; `ring' shows the
images that a background thread writes to a ring of TIFF files;
`ppm' renders each frame on Emacs's thread as a PPM image; `text'
draws the video with coloured half-block characters, two pixels
a cell."
  :type '(choice (const :tag "Choose by frame" auto)
                 (const :tag "GPU overlay" gpu)
                 (const :tag "Background ring of TIFF files" ring)
                 (const :tag "PPM images rendered on demand" ppm)
                 (const :tag "Half-block characters" text)))

(defcustom vopa-video-mpv-mpv-options nil
  "Extra libmpv options for new players, as an alist (NAME . VALUE).
NAME and VALUE are strings in libmpv's own syntax, for example
\((\"ao\" . \"null\") (\"hwdec\" . \"no\"))."
  :type '(alist :key-type string :value-type string))

(defcustom vopa-video-mpv-decoder-threads 4
  "Most threads that libmpv's video decoder uses, or nil for libmpv's own choice.
libmpv's own choice is one a core, up to 16: each thread holds
frames of its own, so on a machine with many cores that costs
hundreds of MB of Emacs's memory for a 1080p video and plays no
better.  The libmpv option \"vd-lavc-threads\" in
`vopa-video-mpv-mpv-options' takes precedence."
  :type '(choice (const :tag "libmpv's choice" nil) integer))

(defcustom vopa-video-mpv-test-pattern "av://lavfi:testsrc2=size=1280x720:rate=30"
  "What `vopa-video-mpv-play' plays when called with no source.
A libmpv source that needs no media file."
  :type 'string)

(defcustom vopa-video-mpv-refresh-interval 0.01
  "Seconds between two looks for a new frame and new player events.
After a look that drew a picture the pause is longer when drawing
cost more: half that cost, so that Emacs keeps time for input,
processes and timers whatever a frame costs."
  :type 'number)

(defcustom vopa-video-mpv-status-interval 0.25
  "Seconds between two updates of the mode line's playback status."
  :type 'number)

(defcustom vopa-video-mpv-ring-fps 'video
  "Most frames a second that the background ring renders.
`video' caps it at the video's own frame rate, nil sets no limit."
  :type '(choice (const :tag "The video's own rate" video)
                 (const :tag "No limit" nil)
                 integer))

(defcustom vopa-video-mpv-terminal-color-levels 6
  "Levels of each colour channel in the half blocks of a 24-bit terminal.
A terminal's redisplay pays for each change of colour along a line,
and much more for each pair of colours it has not drawn before:
with fewer levels there are fewer of both.  6 levels make 216
colours, as many as a 256-colour terminal has for pictures; 256
keeps every colour."
  :type 'integer)

(defcustom vopa-video-mpv-pause-when-hidden nil
  "Non-nil pauses a video while no window shows its buffer.
Otherwise a hidden video plays on, sound included, but draws
nothing and decodes no picture until it is shown again."
  :type 'boolean)

(defcustom vopa-video-mpv-stall-seconds 5
  "Seconds without a first picture after which a video buffer says so.
It then shows the state of libmpv's cache, which tells a stream
that is slow to come from one that cannot be played."
  :type 'number)

(defface vopa-video-mpv-background
  '((t :background "black" :foreground "grey80"))
  "Face of a video buffer: the bars around the picture and the text shown in its place."
  :group 'vopa-video-mpv)

(defcustom vopa-video-mpv-seek-step 5
  "Seconds that a short seek moves."
  :type 'number)

(defcustom vopa-video-mpv-seek-long-step 60
  "Seconds that a long seek moves."
  :type 'number)

(defcustom vopa-video-mpv-volume-step 5
  "Volume points that one volume command adds or takes away."
  :type 'number)

(defcustom vopa-video-mpv-speed-factor 1.1
  "Factor by which one speed command multiplies or divides the speed."
  :type 'number)

(defcustom vopa-video-mpv-screenshot-directory nil
  "Directory for screenshots, or nil for the buffer's `default-directory'."
  :type '(choice (const :tag "Buffer's directory" nil) directory))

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

(defun vopa-video-mpv--load-module ()
  "Load the module unless it is loaded; return non-nil when it is."
  (or (fboundp 'vopa-video-mpv--native-version)
      (let ((file (and module-file-suffix
                       (cl-find-if #'file-exists-p (vopa-video-mpv--module-candidates)))))
        (when file
          (module-load (expand-file-name file))
          t))))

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

;;;###autoload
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
    (if (not ok)
        (message "Building the vopa-video-mpv module failed (%s); see the buffer *vopa-video-mpv build*"
                 (string-trim status))
      (unless (fboundp 'vopa-video-mpv--native-version)
        (module-load file))
      (message "Built and loaded %s" file))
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
  image error path
  (status "") (status-time 0.0)
  gpu-place
  file-start audio-only placeholder reload-start past-end seek-target
  overlays reconfig-time)

(defun vopa-video-mpv--command (session &rest args)
  "Run libmpv command ARGS for SESSION; nil on success, else libmpv's text.
Numbers among ARGS are passed as their decimal text."
  (let ((result (vopa-video-mpv--native-command
                 (vopa-video-mpv--session-player session)
                 (mapcar (lambda (arg) (if (numberp arg) (number-to-string arg) arg)) args))))
    (and (consp result) (or (cdr result) (format "error %s" (car result))))))

(defun vopa-video-mpv--get (session name &optional format)
  "Read property NAME of SESSION's player in FORMAT (see the module)."
  (vopa-video-mpv--native-get-property (vopa-video-mpv--session-player session) name format))

(defun vopa-video-mpv--events (session)
  "Take the pending events of SESSION's player."
  (vopa-video-mpv--native-poll-events (vopa-video-mpv--session-player session)))

(defun vopa-video-mpv--frame-ready-p (session)
  "Non-nil when SESSION's player has a new frame to show."
  (vopa-video-mpv--native-frame-ready-p (vopa-video-mpv--session-player session)))

(defun vopa-video-mpv--render (session kind width height)
  "Render SESSION's current frame at WIDTH x HEIGHT as KIND.
KIND is `ppm' for a PPM image or `rgb' for raw RGB bytes."
  (let ((player (vopa-video-mpv--session-player session)))
    (pcase kind
      ('ppm (vopa-video-mpv--native-render-ppm player width height))
      ('rgb (vopa-video-mpv--native-render-raw player width height 'rgb)))))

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
                  (let ((fps (or (vopa-video-mpv--get session "container-fps" 'float)
                                 (vopa-video-mpv--get session "estimated-vf-fps" 'float))))
                    (and fps (> fps 0) (ceiling fps)))
                vopa-video-mpv-ring-fps)))
    (if (and (integerp rate) (> rate 0)) rate 0)))

(defun vopa-video-mpv--ring-size (session width height)
  "Have SESSION's background ring render at WIDTH x HEIGHT, starting it if need be."
  (let ((player (vopa-video-mpv--session-player session))
        (pace (vopa-video-mpv--ring-pace session)))
    (setf (vopa-video-mpv--session-pace session) pace)
    (or (vopa-video-mpv--native-async-resize player width height pace)
        (vopa-video-mpv--native-async-start
         player (expand-file-name "frame" (vopa-video-mpv--session-directory session))
         width height pace))))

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

(defun vopa-video-mpv--gpu-place (session window x y width height show)
  "Place SESSION's GPU overlay at X Y WIDTH HEIGHT inside WINDOW's frame.
SHOW nil hides it.  Coordinates are relative to the frame's text area."
  (let* ((frame (window-frame window))
         (position (frame-position frame)))
    (vopa-video-mpv--native-gpu-configure
     (vopa-video-mpv--session-player session)
     (frame-parameter frame 'name)
     (car position) (cdr position) (frame-pixel-width frame) (frame-pixel-height frame)
     (and (frame-parent frame) t) x y width height show)))

(defun vopa-video-mpv--destroy (session)
  "Tear SESSION's player down now."
  (vopa-video-mpv--native-destroy (vopa-video-mpv--session-player session)))

(defun vopa-video-mpv--player-options ()
  "The libmpv options for a new player: the package's defaults, then the user's."
  (append (and vopa-video-mpv-decoder-threads
               `(("vd-lavc-threads" . ,(number-to-string vopa-video-mpv-decoder-threads))))
          vopa-video-mpv-mpv-options))

(defun vopa-video-mpv--make-player (method)
  "Make a player whose pictures reach the screen by METHOD."
  (unless (vopa-video-mpv--native-available-p)
    (user-error "The libmpv library could not be loaded: install the Debian package libmpv2 %s"
                "(or name its file in the environment variable VOPA_VIDEO_MPV_LIBRARY)"))
  (or (if (eq method 'gpu)
          (vopa-video-mpv--native-create-gpu (vopa-video-mpv--player-options))
        (vopa-video-mpv--native-create (vopa-video-mpv--player-options)))
      (error "The libmpv library could not start a player (check `vopa-video-mpv-mpv-options')")))

;;;; Choosing how to show the picture

(defconst vopa-video-mpv--upper-half ?\u2580
  "Character whose upper half is drawn in the foreground colour.")

(defun vopa-video-mpv--check-text-display (frame)
  "Signal a `user-error' when FRAME is a terminal that cannot show video."
  (unless (or noninteractive (display-graphic-p frame))
    (when (< (display-color-cells frame) 8)
      (user-error "This terminal shows no colours: %s"
                  "use a colour terminal (TERM=xterm-256color, or COLORTERM=truecolor for 24-bit colour)"))
    (unless (char-displayable-p vopa-video-mpv--upper-half)
      (user-error "This terminal cannot show the character %c: %s" vopa-video-mpv--upper-half
                  "run Emacs in a UTF-8 locale (for example LANG=C.UTF-8)"))))

(defun vopa-video-mpv--choose-method (frame)
  "How to show video on FRAME, following `vopa-video-mpv-display-method'."
  (let ((graphic (display-graphic-p frame))
        (method vopa-video-mpv-display-method))
    (when (eq method 'auto)
      (setq method (cond ((not graphic) 'text)
                         ((vopa-video-mpv--native-gpu-available-p) 'gpu)
                         ((image-type-available-p 'tiff) 'ring)
                         (t 'ppm))))
    (pcase method
      ('gpu (unless (and graphic (vopa-video-mpv--native-gpu-available-p))
              (user-error "The GPU overlay is not available on this frame; %s"
                          "set `vopa-video-mpv-display-method' to `auto'")))
      ('ring (unless (image-type-available-p 'tiff)
               (user-error "This Emacs cannot show TIFF images; %s"
                           "set `vopa-video-mpv-display-method' to `ppm'")))
      ('ppm (unless (image-type-available-p 'pbm)
              (user-error "This Emacs cannot show PPM images; %s"
                          "set `vopa-video-mpv-display-method' to `text'")))
      ('text (vopa-video-mpv--check-text-display frame))
      (_ (user-error "Unknown `vopa-video-mpv-display-method': %S" method)))
    method))

;;;; Sessions

(defvar-local vopa-video-mpv--current nil
  "The session of this video buffer.")

(defvar vopa-video-mpv--start-functions nil
  "Functions called with a new session, in its buffer, before it loads a file.")

(defvar vopa-video-mpv--event-functions nil
  "Functions called with a session and each event of its player, in its buffer.")

(defvar vopa-video-mpv--stop-functions nil
  "Functions called with a session, in its buffer, before its player goes.")

(defvar vopa-video-mpv--sessions nil
  "Every live session.")

(defvar-local vopa-video-mpv--mode-line ""
  "Playback status shown in this video buffer's mode line.")
(put 'vopa-video-mpv--mode-line 'risky-local-variable t)

(defun vopa-video-mpv--session ()
  "The current buffer's session; signal a `user-error' when there is none."
  (or vopa-video-mpv--current
      (user-error "Not in a video buffer")))

(defun vopa-video-mpv--url-p (source)
  "Non-nil when SOURCE is a URL rather than a file name.
libmpv's own sources (av://, lavfi://, ...) are URLs too; a file
name with a colon in it, such as \"S01E01:Pilot.mkv\", is not."
  (string-match-p "\\`[[:alpha:]][[:alnum:]+.-]*://" source))

(defun vopa-video-mpv--source-name (source)
  "Short name of SOURCE for a buffer name."
  (cond ((equal source vopa-video-mpv-test-pattern) "test pattern")
        ((vopa-video-mpv--url-p source) source)
        (t (file-name-nondirectory source))))

(defun vopa-video-mpv--normalize-sources (source)
  "SOURCE as a list of libmpv paths: files expanded, URLs as they are."
  (mapcar (lambda (item)
            (if (vopa-video-mpv--url-p item)
                item
              (let ((file (expand-file-name item)))
                (when (file-remote-p file)
                  (user-error "Only local files can be played; give libmpv a URL for %s" file))
                (unless (and (not (equal item "")) (file-exists-p file))
                  (user-error "No such file: %s" file))
                file)))
          (vopa-video-mpv--expand-directories (if (listp source) source (list source)))))

(defun vopa-video-mpv--start (source)
  "Play SOURCE, a file name, URL or list of them, in a new video buffer.
Return the buffer."
  (let* ((sources (vopa-video-mpv--normalize-sources source))
         (method (vopa-video-mpv--choose-method (selected-frame)))
         (buffer (generate-new-buffer
                  (format "*video: %s*" (vopa-video-mpv--source-name (car sources)))))
         (started nil))
    ;; The player is made only once the buffer whose killing stops it is
    ;; ready, and any failure on the way kills the buffer.
    (unwind-protect
        (with-current-buffer buffer
          (vopa-video-mpv-mode)
          (let ((session (vopa-video-mpv--session-make
                          :player (vopa-video-mpv--make-player method)
                          :method method :source (car sources) :buffer buffer)))
            (setq vopa-video-mpv--current session)
            (push session vopa-video-mpv--sessions)
            (when (eq method 'ring)
              (setf (vopa-video-mpv--session-directory session)
                    (vopa-video-mpv--make-ring-directory))
              ;; libmpv stalls after `loadfile' until someone takes its
              ;; frames: the ring starts now, at the window's size, and
              ;; fits the video once its size is known.
              (let ((box (vopa-video-mpv--window-box session (selected-window))))
                (setf (vopa-video-mpv--session-box session) box)
                (vopa-video-mpv--ring-size session (car box) (cdr box))))
            (vopa-video-mpv--show-message session "Starting...")
            (with-demoted-errors "vopa-video-mpv: %S"
              (run-hook-with-args 'vopa-video-mpv--start-functions session))
            (cl-loop for item in sources
                     for mode = "replace" then "append"
                     for failure = (vopa-video-mpv--command session "loadfile" item mode)
                     when failure do (vopa-video-mpv--show-error session failure)))
          (setq started t))
      (unless started (kill-buffer buffer)))
    (pop-to-buffer-same-window buffer)
    (vopa-video-mpv--window-changed (get-buffer-window buffer))
    buffer))

;;;###autoload
(defun vopa-video-mpv-play (&optional source)
  "Play SOURCE, a file name or URL, in a video buffer of its own.
SOURCE may also be a list of them, played as a playlist.  When
SOURCE is nil, play `vopa-video-mpv-test-pattern'.  Interactively,
ask for a file, or for a URL with a prefix argument.  Return the
new buffer, or nil when the module is being built first (the video
then starts when the build has succeeded)."
  (interactive (list (if current-prefix-arg
                         (read-string "Play URL: ")
                       (vopa-video-mpv--read-file "Play video file or directory"))))
  (vopa-video-mpv--call-with-module
   (lambda () (vopa-video-mpv--start (or source vopa-video-mpv-test-pattern)))))

;;;###autoload
(defun vopa-video-mpv-play-test-pattern ()
  "Play `vopa-video-mpv-test-pattern', which needs no media file."
  (interactive)
  (vopa-video-mpv-play vopa-video-mpv-test-pattern))

(defconst vopa-video-mpv--ring-prefix "vopa-video-mpv-"
  "Start of the names of ring directories; the Emacs process id follows.")

(defun vopa-video-mpv--private-directory-p (dir)
  "Non-nil when DIR is a directory of this user that no one else may enter.
A symbolic link is not one, whatever it points to."
  (let ((attributes (file-attributes dir 'integer)))
    (and (eq (file-attribute-type attributes) t)
         (eql (file-attribute-user-id attributes) (user-uid))
         (zerop (logand (file-modes dir 'nofollow) #o077)))))

(defun vopa-video-mpv--ring-parent ()
  "Directory in which ring directories are made.
The ring writes megabytes a second: they go to memory, not to a
disk, where a private place in memory exists.  That is the user's
runtime directory ($XDG_RUNTIME_DIR), else a directory of this
user's in /dev/shm (mode 0700, made when missing), else the
variable `temporary-file-directory'."
  (let ((runtime (getenv "XDG_RUNTIME_DIR"))
        (shm (format "/dev/shm/%s%d" vopa-video-mpv--ring-prefix (user-uid))))
    (cond ((and runtime (file-name-absolute-p runtime)
                (vopa-video-mpv--private-directory-p runtime))
           (file-name-as-directory runtime))
          ((and (file-directory-p "/dev/shm")
                (progn (unless (file-attributes shm)
                         (ignore-errors (with-file-modes #o700 (make-directory shm))))
                       (vopa-video-mpv--private-directory-p shm)))
           (file-name-as-directory shm))
          (t temporary-file-directory))))

(defun vopa-video-mpv--make-ring-directory ()
  "Make a private directory (mode 0700) for a ring of frame files.
It goes in `vopa-video-mpv--ring-parent'.  First remove the ring
directories there that Emacs processes which are gone left behind
\(killed before they could clean up)."
  (let ((temporary-file-directory (vopa-video-mpv--ring-parent)))
    (vopa-video-mpv--remove-stale-rings)
    (make-temp-file (format "%s%d-" vopa-video-mpv--ring-prefix (emacs-pid)) t)))

(defun vopa-video-mpv--remove-stale-rings ()
  "Remove this user's ring directories whose Emacs process is gone.
Only the ring's own files go, then the directory if that left it
empty: a directory that merely has a ring's name keeps anything else."
  (dolist (dir (directory-files temporary-file-directory t
                                (concat "\\`" (regexp-quote vopa-video-mpv--ring-prefix)
                                        "[0-9]+-")))
    (let ((pid (string-to-number (substring (file-name-nondirectory dir)
                                            (length vopa-video-mpv--ring-prefix))))
          (attributes (file-attributes dir 'integer)))
      (when (and (eq (file-attribute-type attributes) t)
                 (eql (file-attribute-user-id attributes) (user-uid))
                 (not (process-attributes pid)))
        (ignore-errors
          (dolist (file (directory-files dir t "\\`frame-[0-9]+\\.tif\\'"))
            (delete-file file))
          (delete-directory dir))))))

(defun vopa-video-mpv--cleanup (&optional exiting)
  "Stop the current buffer's video: timer, player and ring files.
EXITING non-nil means Emacs is on its way out, taking its image cache
along: there is no image to flush then."
  (let ((session vopa-video-mpv--current))
    (when session
      (setq vopa-video-mpv--current nil)
      (setq vopa-video-mpv--sessions (delq session vopa-video-mpv--sessions))
      (vopa-video-mpv--stop-timer session)
      (with-demoted-errors "vopa-video-mpv: %S"
        (run-hook-with-args 'vopa-video-mpv--stop-functions session))
      ;; The player goes first: tearing it down stops the thread that writes
      ;; into the ring directory and removes the ring's files.
      (vopa-video-mpv--destroy session)
      (let ((dir (vopa-video-mpv--session-directory session)))
        (when (and dir (file-directory-p dir))
          (delete-directory dir t)))
      (unless exiting
        (vopa-video-mpv--forget-image session)))))

(defun vopa-video-mpv--kill-all ()
  "Stop every video before Emacs exits, so no ring directory stays behind."
  (dolist (session (copy-sequence vopa-video-mpv--sessions))
    (let ((buffer (vopa-video-mpv--session-buffer session)))
      (when (buffer-live-p buffer)
        (with-current-buffer buffer (vopa-video-mpv--cleanup t)))))
  (setq vopa-video-mpv--sessions nil))

(add-hook 'kill-emacs-hook #'vopa-video-mpv--kill-all)

;;;; Timer

(defun vopa-video-mpv--ensure-timer (session)
  "Start SESSION's refresh timer if it is not running."
  (unless (vopa-video-mpv--session-timer session)
    (vopa-video-mpv--schedule session 0)))

(defun vopa-video-mpv--schedule (session delay)
  "Run SESSION's next refresh in DELAY seconds.
Each refresh arms the next one when it is done, rather than a
repeating timer, so a slow refresh never crowds out input."
  (setf (vopa-video-mpv--session-timer session)
        (run-with-timer delay nil #'vopa-video-mpv--tick (vopa-video-mpv--session-buffer session))))

(defun vopa-video-mpv--stop-timer (session)
  "Stop SESSION's refresh timer."
  (let ((timer (vopa-video-mpv--session-timer session)))
    (when timer
      (cancel-timer timer)
      (setf (vopa-video-mpv--session-timer session) nil))))

(defun vopa-video-mpv--tick (buffer)
  "Show BUFFER's new frame, handle its player's events, update its status.
Refreshing stops when BUFFER is not shown in any window."
  (when (buffer-live-p buffer)
    (with-current-buffer buffer
      (let ((session vopa-video-mpv--current)
            (start (float-time)))
        (when session
          (setf (vopa-video-mpv--session-timer session) nil)
          (condition-case err
              (if (not (get-buffer-window buffer 'visible))
                  (vopa-video-mpv--hidden session (get-buffer-window buffer t))
                (vopa-video-mpv--unhide session)
                (vopa-video-mpv--handle-events session)
                (let ((drawn (vopa-video-mpv--update-picture session)))
                  (vopa-video-mpv--draw-still session)
                  (when (>= (- (float-time) (vopa-video-mpv--session-status-time session))
                            vopa-video-mpv-status-interval)
                    (vopa-video-mpv--update-status session))
                  ;; Emacs redisplays after a timer, then runs the next timer
                  ;; that is due before it reads any process output: with a
                  ;; redisplay longer than the pause, shells, servers and
                  ;; language servers would wait for as long as the video
                  ;; plays.  So the refresh pays for its redisplay itself
                  ;; and pauses in proportion to the whole cost.  One
                  ;; that drew nothing was slow waiting on libmpv (a
                  ;; property read while a file opens): pausing after it
                  ;; would only hold back the first picture.
                  (when (and drawn (not (input-pending-p)))
                    (redisplay))
                  (when (eq vopa-video-mpv--current session)
                    (vopa-video-mpv--schedule
                     session (if drawn
                                 (max vopa-video-mpv-refresh-interval
                                      (/ (- (float-time) start) 2))
                               vopa-video-mpv-refresh-interval)))))
            (error
             (vopa-video-mpv--stop-timer session)
             (message "vopa-video-mpv: %s" (error-message-string err))))
          (vopa-video-mpv--pass-quit-on))))))

(defun vopa-video-mpv--pass-quit-on ()
  "Hand a `C-g' typed during a refresh to the command loop as that key.
Timers run with `inhibit-quit' set, so the `C-g' only set
`quit-flag'.  While a command runs, the quit it makes once the timer
is done stops that command, as it should.  But when no command runs,
a command loop is reading keys, and it catches that quit without
acting on it: the minibuffer, say, stays open.  There the `C-g'
goes back to the input as the key it was."
  (when (and (eq quit-flag t) (null this-command))
    (setq quit-flag nil
          unread-command-events (append unread-command-events
                                        (list (nth 3 (current-input-mode)))))))

(defun vopa-video-mpv--hidden (session in-window)
  "Draw nothing for SESSION while its buffer is not shown.
The timer stops, unless IN-WINDOW says a window of an iconified or
invisible frame holds the buffer: that frame may show again with no
window change to restart it, so look again now and then."
  (vopa-video-mpv--hide session)
  (if in-window
      (vopa-video-mpv--schedule session vopa-video-mpv-status-interval)
    (vopa-video-mpv--stop-timer session))
  (when (and (eq (vopa-video-mpv--session-method session) 'gpu)
             (vopa-video-mpv--session-gpu-place session))
    (setf (vopa-video-mpv--session-gpu-place session) nil)
    (vopa-video-mpv--gpu-place session (selected-window) 0 0 0 0 nil)))

(defun vopa-video-mpv--hide (session)
  "Stop decoding the picture of SESSION, hidden from every window.
The sound plays on; with `vopa-video-mpv-pause-when-hidden', pause instead."
  (unless (vopa-video-mpv--session-hidden session)
    (let ((video (not (equal (vopa-video-mpv--get session "vid" 'string) "no")))
          (pause (and vopa-video-mpv-pause-when-hidden
                      (not (vopa-video-mpv--get session "pause" 'bool)))))
      ;; (VIDEO . PAUSED): what to give back when shown.
      (setf (vopa-video-mpv--session-hidden session) (cons video pause))
      (vopa-video-mpv--command session "set" "vid" "no")
      (when pause
        (vopa-video-mpv--command session "set" "pause" "yes")))))

(defun vopa-video-mpv--unhide (session)
  "Decode SESSION's picture again, and play on if hiding paused it."
  (let ((hidden (vopa-video-mpv--session-hidden session)))
    (when hidden
      (setf (vopa-video-mpv--session-hidden session) nil)
      ;; The default track: the playlist may have moved on meanwhile.
      (when (car hidden)
        (vopa-video-mpv--command session "set" "vid" "auto"))
      (when (cdr hidden)
        (vopa-video-mpv--command session "set" "pause" "no"))
      (vopa-video-mpv--update-status session))))

(defun vopa-video-mpv--display-window (buffer)
  "The window whose size BUFFER's picture takes, or nil when none has BUFFER.
That is the selected window when it shows BUFFER, else one that does."
  (if (eq (window-buffer (selected-window)) buffer)
      (selected-window)
    (get-buffer-window buffer 'visible)))

(defun vopa-video-mpv--window-changed (window)
  "Follow WINDOW, newly showing a video buffer, resized, selected or left.
The picture takes the size of the window chosen by
`vopa-video-mpv--display-window', and is centred in all of them."
  (when (window-live-p window)
    (with-current-buffer (window-buffer window)
      (let ((session vopa-video-mpv--current))
        (when session
          (vopa-video-mpv--unhide session)
          (vopa-video-mpv--resize
           session (vopa-video-mpv--window-box
                    session (or (vopa-video-mpv--display-window (current-buffer)) window)))
          (vopa-video-mpv--center-down session)
          (vopa-video-mpv--ensure-timer session))))))

;;;; Events and status

(defun vopa-video-mpv--handle-events (session)
  "Act on the pending events of SESSION's player."
  (dolist (event (vopa-video-mpv--events session))
    ;; A failing extra must not stop the picture.
    (with-demoted-errors "vopa-video-mpv: %S"
      (run-hook-with-args 'vopa-video-mpv--event-functions session event))
    (pcase (plist-get event :event)
      ('start-file
       (setf (vopa-video-mpv--session-path session) (vopa-video-mpv--get session "path" 'string)
             (vopa-video-mpv--session-file-start session) (float-time)
             (vopa-video-mpv--session-audio-only session) nil
             (vopa-video-mpv--session-past-end session) nil))
      ('file-loaded
       (setf (vopa-video-mpv--session-error session) nil
             ;; No video track chosen: a cover picture would be one.
             (vopa-video-mpv--session-audio-only session)
             (member (vopa-video-mpv--get session "vid" 'string) '(nil "no")))
       (when (vopa-video-mpv--session-reload-start session)
         (setf (vopa-video-mpv--session-reload-start session) nil)
         (vopa-video-mpv--command session "set" "start" "none"))
       (vopa-video-mpv--update-status session))
      ('video-reconfig
       (let ((width (vopa-video-mpv--get session "dwidth" 'int))
             (height (vopa-video-mpv--get session "dheight" 'int)))
         (when (and width height (> width 0) (> height 0))
           (setf (vopa-video-mpv--session-video session) (cons width height)
                 (vopa-video-mpv--session-file-start session) nil
                 (vopa-video-mpv--session-reconfig-time session) (float-time))
           (vopa-video-mpv--refit session)
           ;; The video's rate is known by now; a refit to the same size
           ;; did not pass it on.
           (let ((size (vopa-video-mpv--session-size session)))
             (when (and size (eq (vopa-video-mpv--session-method session) 'ring)
                        (not (eql (vopa-video-mpv--ring-pace session)
                                  (vopa-video-mpv--session-pace session))))
               (vopa-video-mpv--ring-size session (car size) (cdr size)))))))
      ('seek (vopa-video-mpv--update-status session))
      ('playback-restart
       (setf (vopa-video-mpv--session-seek-target session) nil)
       (vopa-video-mpv--update-status session))
      ('end-file
       (when (eq (plist-get event :reason) 'error)
         (vopa-video-mpv--show-error session (or (plist-get event :error) "unknown error")))))))

(defun vopa-video-mpv--show-error (session text)
  "Tell the user that SESSION's source could not be played, because of TEXT."
  (let ((what (or (vopa-video-mpv--session-path session)
                  (vopa-video-mpv--session-source session))))
    (setf (vopa-video-mpv--session-error session) (format "Cannot play %s: %s" what text))
    (message "vopa-video-mpv: %s" (vopa-video-mpv--session-error session))
    (unless (vopa-video-mpv--session-image session)
      (vopa-video-mpv--show-message session (vopa-video-mpv--session-error session)))
    (vopa-video-mpv--update-status session)))

(defun vopa-video-mpv--format-time (seconds)
  "SECONDS as [H:]MM:SS, or --:-- when unknown."
  (if (not (numberp seconds))
      "--:--"
    (let ((s (max 0 (floor seconds))))
      (if (>= s 3600)
          (format "%d:%02d:%02d" (/ s 3600) (% (/ s 60) 60) (% s 60))
        (format "%02d:%02d" (/ s 60) (% s 60))))))

(defun vopa-video-mpv--position-text (session)
  "SESSION's position and duration, as POSITION/DURATION."
  (format "%s/%s"
          (vopa-video-mpv--format-time (vopa-video-mpv--get session "time-pos" 'float))
          (vopa-video-mpv--format-time (vopa-video-mpv--get session "duration" 'float))))

(defun vopa-video-mpv--at-end-p (session)
  "Non-nil when SESSION's player stands at the end of its file."
  (or (vopa-video-mpv--session-past-end session)
      (vopa-video-mpv--get session "eof-reached" 'bool)))

(defun vopa-video-mpv--state-word (session)
  "A word for what SESSION's player does, for the mode line."
  (cond ((vopa-video-mpv--get session "paused-for-cache" 'bool)
         (format "Buffering (%s)" (vopa-video-mpv--cache-text session)))
        ((vopa-video-mpv--stalled-p session) "Waiting")
        ;; A stream that gives no picture can stand at its end at 00:00.
        ((and (vopa-video-mpv--at-end-p session) (not (vopa-video-mpv--awaiting-picture-p session)))
         "End")
        ((vopa-video-mpv--get session "pause" 'bool) "Paused")
        (t "Playing")))

(defun vopa-video-mpv--status-text (session)
  "Playback status of SESSION for the mode line."
  (if (vopa-video-mpv--session-error session)
      "Error"
    (let ((volume (vopa-video-mpv--get session "volume" 'float))
          (speed (vopa-video-mpv--get session "speed" 'float)))
      (format "%s %s %.2fx vol %d%s"
              (vopa-video-mpv--state-word session)
              (vopa-video-mpv--position-text session)
              (or speed 1.0)
              (round (or volume 0))
              (if (vopa-video-mpv--get session "mute" 'bool) " muted" "")))))

(defun vopa-video-mpv--awaiting-picture-p (session)
  "Non-nil when SESSION's file should give a picture and has given none yet."
  (and (vopa-video-mpv--session-file-start session)
       (not (vopa-video-mpv--session-audio-only session))
       (not (vopa-video-mpv--session-error session))))

(defun vopa-video-mpv--stalled-p (session)
  "Non-nil when SESSION's file has given no picture for too long."
  (and (vopa-video-mpv--awaiting-picture-p session)
       (> (- (float-time) (vopa-video-mpv--session-file-start session))
          vopa-video-mpv-stall-seconds)))

(defun vopa-video-mpv--cache-text (session)
  "Words for what libmpv's cache has of SESSION's file."
  (let ((state (vopa-video-mpv--get session "demuxer-cache-state")))
    (format "cache %.1f s, %s%s"
            (or (cdr (assoc "cache-duration" state)) 0)
            (file-size-human-readable (or (cdr (assoc "fw-bytes" state)) 0))
            (if (cdr (assoc "eof" state)) ", input ended" ""))))

(defun vopa-video-mpv--placeholder-text (session)
  "Text to show in place of SESSION's picture, or nil to leave the buffer alone."
  (let ((what (or (vopa-video-mpv--session-path session) (vopa-video-mpv--session-source session))))
    (cond ((or (vopa-video-mpv--session-error session) (vopa-video-mpv--session-image session)
               (vopa-video-mpv--session-shown session))
           nil)
          ((vopa-video-mpv--session-audio-only session)
           (format "%s\naudio only\n%s"
                   (or (vopa-video-mpv--get session "media-title" 'string) what)
                   (vopa-video-mpv--position-text session)))
          ((vopa-video-mpv--get session "paused-for-cache" 'bool)
           (format "Buffering %s: %s" what (vopa-video-mpv--cache-text session)))
          ((vopa-video-mpv--stalled-p session)
           (format "No picture from %s after %s s: %s" what
                   (floor (- (float-time) (vopa-video-mpv--session-file-start session)))
                   (vopa-video-mpv--cache-text session))))))

(defun vopa-video-mpv--update-placeholder (session)
  "Show what SESSION's player does while it has no picture to show."
  (let ((text (vopa-video-mpv--placeholder-text session)))
    (when (and text (not (equal text (vopa-video-mpv--session-placeholder session))))
      (setf (vopa-video-mpv--session-placeholder session) text)
      (vopa-video-mpv--show-message session text))))

(defun vopa-video-mpv--update-status (session)
  "Read SESSION's playback status into its mode line."
  (vopa-video-mpv--update-placeholder session)
  (let ((text (vopa-video-mpv--status-text session)))
    (setf (vopa-video-mpv--session-status-time session) (float-time))
    (unless (equal text (vopa-video-mpv--session-status session))
      (setf (vopa-video-mpv--session-status session) text)
      (with-current-buffer (vopa-video-mpv--session-buffer session)
        (setq vopa-video-mpv--mode-line (concat " " text))
        (force-mode-line-update)))))

;;;; Picture size

(defun vopa-video-mpv--window-box (session window)
  "Room for SESSION's picture in WINDOW: (WIDTH . HEIGHT).
In pixels on a graphical frame; for half-block text, in cells
across and half-cells down, one picture pixel each."
  (if (eq (vopa-video-mpv--session-method session) 'text)
      ;; The last column is kept free: a full line would wrap in a terminal.
      (cons (max 1 (1- (window-body-width window)))
            (* 2 (max 1 (window-body-height window))))
    ;; A line that fills the text area loses its last pixel column to the
    ;; cursor's place at the line's end: a picture that wide is clipped.
    (cons (max 1 (1- (window-body-width window t)))
          (max 1 (window-body-height window t)))))

(defun vopa-video-mpv--size-limit (method)
  "Largest picture side that METHOD can render."
  (pcase method ('text 2048) ('gpu 4096) (_ 8192)))

(defun vopa-video-mpv--fit (video box limit)
  "Largest size with VIDEO's aspect ratio inside BOX, sides at most LIMIT.
VIDEO and BOX are (WIDTH . HEIGHT); so is the result."
  (let* ((scale (min (/ (float (car box)) (car video))
                     (/ (float (cdr box)) (cdr video))))
         (side (lambda (n) (max 1 (min limit (floor (* n scale)))))))
    (cons (funcall side (car video)) (funcall side (cdr video)))))

(defun vopa-video-mpv--resize (session box)
  "Fit SESSION's picture into BOX, (WIDTH . HEIGHT), and draw it again.
See `vopa-video-mpv--window-box' for the units."
  (setf (vopa-video-mpv--session-box session) box)
  (vopa-video-mpv--refit session))

(defun vopa-video-mpv--refit (session)
  "Draw SESSION's picture again if its box or video size gives a new size."
  (let ((video (vopa-video-mpv--session-video session))
        (box (vopa-video-mpv--session-box session))
        (method (vopa-video-mpv--session-method session)))
    (when (and video box)
      (let ((size (vopa-video-mpv--fit video box (vopa-video-mpv--size-limit method))))
        (when (eq method 'text)
          ;; Each line shows two picture rows.
          (setcdr size (* 2 (max 1 (/ (cdr size) 2)))))
        (unless (equal size (vopa-video-mpv--session-size session))
          (setf (vopa-video-mpv--session-size session) size)
          (vopa-video-mpv--redraw session))))))

;;;; Drawing

(defun vopa-video-mpv--redraw (session)
  "Show SESSION's current frame at its size, paused video included."
  (let ((size (vopa-video-mpv--session-size session)))
    (pcase (vopa-video-mpv--session-method session)
      ('ring (vopa-video-mpv--ring-size session (car size) (cdr size)))
      ('gpu (vopa-video-mpv--place-overlay session))
      ;; Before the first frame has come there is nothing to draw again.
      (_ (when (vopa-video-mpv--session-shown session)
           (vopa-video-mpv--show-frame session))))))

(defun vopa-video-mpv--update-picture (session)
  "Show SESSION's newest frame if there is one.
Return non-nil when a picture was put in the buffer."
  (pcase (vopa-video-mpv--session-method session)
    ;; The ring runs before the video's size is known, at the window's.
    ('ring (let ((taken (vopa-video-mpv--ring-take session)))
             (and taken (vopa-video-mpv--show-ring-image session taken))))
    ((guard (not (vopa-video-mpv--session-size session))))
    ('gpu (vopa-video-mpv--place-overlay session) nil)
    (_ (when (vopa-video-mpv--frame-ready-p session)
         (vopa-video-mpv--show-frame session)
         t))))

(defun vopa-video-mpv--show-ring-image (session taken)
  "Show the ring file that TAKEN, (FILE SEQ WIDTH HEIGHT), names for SESSION.
Return non-nil when it was shown.
The image is made from the file itself, so no Lisp string holds its
megabytes (each would cost a garbage collection); the frame's SEQ in
its spec keeps Emacs's image cache from giving back an older picture
of the same file name."
  (pcase-let ((`(,file ,seq ,width ,height) taken)
              (size (vopa-video-mpv--session-size session)))
    ;; A file begun before the last resize would be placed for the new size.
    (when (or (null size) (equal size (cons width height)))
      (vopa-video-mpv--show-image
       session (create-image file 'tiff nil :scale 1 :vopa-video-mpv-seq seq))
      t)))

(defun vopa-video-mpv--draw-still (session)
  "Draw SESSION's first picture if libmpv has not called it new in time.
libmpv stops waiting for a render after a while and keeps its frame
as the current picture without announcing it again: a still image,
such as an audio file's cover, would never be shown."
  (let ((since (vopa-video-mpv--session-reconfig-time session))
        (size (vopa-video-mpv--session-size session)))
    (when (and since size)
      (if (or (vopa-video-mpv--session-image session) (vopa-video-mpv--session-shown session))
          (setf (vopa-video-mpv--session-reconfig-time session) nil)
        (when (> (- (float-time) since) 0.5)
          (setf (vopa-video-mpv--session-reconfig-time session) nil)
          (pcase (vopa-video-mpv--session-method session)
            ('ring (vopa-video-mpv--ring-size session (car size) (cdr size)))
            ((or 'ppm 'text) (vopa-video-mpv--show-frame session))))))))

(defun vopa-video-mpv--show-frame (session)
  "Render SESSION's current frame on Emacs's thread and show it."
  (let* ((size (vopa-video-mpv--session-size session))
         (text (eq (vopa-video-mpv--session-method session) 'text))
         (data (vopa-video-mpv--render session (if text 'rgb 'ppm) (car size) (cdr size))))
    (when data
      (setf (vopa-video-mpv--session-shown session) t)
      (if text
          (vopa-video-mpv--show-cells session data (car size) (cdr size))
        (vopa-video-mpv--show-image session (create-image data 'pbm t :scale 1))))))

(defun vopa-video-mpv--forget-image (session)
  "Drop SESSION's last image from Emacs's image cache."
  (let ((image (vopa-video-mpv--session-image session)))
    (when image
      (setf (vopa-video-mpv--session-image session) nil)
      (image-flush image t))))

(defun vopa-video-mpv--padding (session)
  "Room around SESSION's picture in its box: (LEFT . TOP)."
  (let ((box (vopa-video-mpv--session-box session))
        (size (vopa-video-mpv--session-size session)))
    (cons (max 0 (/ (- (car box) (car size)) 2))
          (max 0 (/ (- (cdr box) (cdr size)) 2)))))

(defun vopa-video-mpv--show-image (session image)
  "Show IMAGE as SESSION's picture, dropping the last one from the image cache.
The picture is centred in every window that shows it: across by
a space that reaches to the middle less half the image, down by
the height that each window gives the line above it."
  (let ((inhibit-read-only t))
    (vopa-video-mpv--forget-image session)
    (setf (vopa-video-mpv--session-image session) image)
    (with-current-buffer (vopa-video-mpv--session-buffer session)
      (erase-buffer)
      (insert "\n")
      (insert (propertize " " 'display `(space :align-to (- center (0.5 . ,image)))))
      (insert (propertize "*" 'display image))
      (vopa-video-mpv--center-down session)
      (goto-char (point-min)))))

(defun vopa-video-mpv--center-down (session)
  "Centre SESSION's picture from top to bottom in each window showing it.
The first line of the buffer is empty; an overlay for each window
makes it as tall as the room above the picture there, or hides it
when that room is less than a line."
  (let ((buffer (vopa-video-mpv--session-buffer session))
        (height (cdr (vopa-video-mpv--session-size session))))
    (mapc #'delete-overlay (vopa-video-mpv--session-overlays session))
    (setf (vopa-video-mpv--session-overlays session) nil)
    (when (and height (vopa-video-mpv--session-image session))
      (with-current-buffer buffer
        (dolist (window (get-buffer-window-list buffer nil t))
          (let ((room (/ (- (window-body-height window t) height) 2))
                (overlay (make-overlay (point-min) (1+ (point-min)))))
            (overlay-put overlay 'window window)
            (if (>= room (with-selected-window window (default-line-height)))
                (overlay-put overlay 'line-height room)
              (overlay-put overlay 'invisible t))
            (push overlay (vopa-video-mpv--session-overlays session))))))))

(defun vopa-video-mpv--show-message (session text)
  "Show TEXT in SESSION's buffer in place of a picture."
  (with-current-buffer (vopa-video-mpv--session-buffer session)
    (let ((inhibit-read-only t))
      (erase-buffer)
      (insert text)
      (goto-char (point-min)))))

;;;; Half-block characters

(defvar vopa-video-mpv--color-names (make-hash-table :test 'eql)
  "Colour names by 24-bit colour value.")

(defvar vopa-video-mpv--cell-faces (make-hash-table :test 'eql)
  "Face property lists by foreground and background colour pair.")

(defconst vopa-video-mpv--cube-levels [0 95 135 175 215 255]
  "Channel levels of the 256-colour terminals' colour cube.")

(defun vopa-video-mpv--channel-map (levels)
  "Vector mapping each 8-bit channel value to the nearest of LEVELS."
  (let ((map (make-vector 256 0)))
    (dotimes (v 256)
      (aset map v (cl-reduce (lambda (a b) (if (<= (abs (- a v)) (abs (- b v))) a b))
                             levels)))
    map))

(defvar vopa-video-mpv--level-map nil
  "The last map made for `vopa-video-mpv-terminal-color-levels': (LEVELS . MAP).")

(defun vopa-video-mpv--level-map (levels)
  "Channel map to LEVELS evenly spaced levels, or nil for all 256."
  (when (< levels 256)
    (unless (eql levels (car vopa-video-mpv--level-map))
      (setq vopa-video-mpv--level-map
            (let ((steps (1- (max 2 levels))))
              (cons levels (vopa-video-mpv--channel-map
                            (vconcat (mapcar (lambda (i) (/ (+ (* i 255) (/ steps 2)) steps))
                                             (number-sequence 0 steps))))))))
    (cdr vopa-video-mpv--level-map)))

(defconst vopa-video-mpv--channel-maps
  (list (cons 256 (vopa-video-mpv--channel-map vopa-video-mpv--cube-levels))
        (cons 0 (vopa-video-mpv--channel-map [0 128 255])))
  "Channel maps for terminals of fewer colours, by the number they have.")

(defun vopa-video-mpv--channel-map-for (frame)
  "Channel map for FRAME's colours, or nil to keep every colour as it is."
  (unless (or noninteractive (display-graphic-p frame))
    ;; Fewer levels, fewer faces for redisplay to make and to go through
    ;; (see `vopa-video-mpv-terminal-color-levels').  With fewer colours
    ;; than 24 bits, round to levels the terminal is likely to have;
    ;; Emacs then picks the nearest colour it has.
    (let ((cells (display-color-cells frame)))
      (if (>= cells 16777216)
          (vopa-video-mpv--level-map vopa-video-mpv-terminal-color-levels)
        (cdr (cl-find-if (lambda (entry) (>= cells (car entry))) vopa-video-mpv--channel-maps))))))

(defun vopa-video-mpv--cell-face (key)
  "Face for a half-block cell of KEY, its colours above and below.
KEY is the upper pixel's 24-bit colour shifted left by 24, or'd with
the lower one's.  The same key always gives the same (`eq') list, so
equal neighbours share one text property interval."
  (or (gethash key vopa-video-mpv--cell-faces)
      (progn
        ;; Emacs keeps every face it has drawn, in a table whose
        ;; lookups grow slower the more it holds: drop them now and then.
        (when (> (hash-table-count vopa-video-mpv--cell-faces) 10000)
          (clrhash vopa-video-mpv--cell-faces)
          (clear-face-cache t))
        (puthash key (list :foreground (vopa-video-mpv--color-name (ash key -24))
                           :background (vopa-video-mpv--color-name (logand key #xffffff)))
                 vopa-video-mpv--cell-faces))))

(defun vopa-video-mpv--color-name (color)
  "The name #RRGGBB of the 24-bit COLOR."
  (or (gethash color vopa-video-mpv--color-names)
      (puthash color (format "#%06x" color) vopa-video-mpv--color-names)))

(defsubst vopa-video-mpv--pixel (pixels i map)
  "The 24-bit colour of the pixel at byte I of PIXELS.
With MAP non-nil, each channel is first mapped through it."
  (if map
      (logior (ash (aref map (aref pixels i)) 16)
              (ash (aref map (aref pixels (+ i 1))) 8)
              (aref map (aref pixels (+ i 2))))
    (logior (ash (aref pixels i) 16)
            (ash (aref pixels (+ i 1)) 8)
            (aref pixels (+ i 2)))))

(cl-defstruct (vopa-video-mpv--cells
               (:constructor vopa-video-mpv--cells-make)
               (:copier nil))
  "The half-block text drawn in a buffer, kept to redraw only what changes.
LAYOUT is what the text was laid out for, START the position of the
first line's cell string, LINE the length of a line; PIXELS the last
frame drawn, and TICK the buffer's `buffer-chars-modified-tick' after
drawing."
  layout start line pixels tick)

(defun vopa-video-mpv--lay-out-cells (session rows padding layout)
  "Fill SESSION's buffer with ROWS lines after PADDING, one cell string each.
Each line holds one character whose `display' property will be the
line's cells.  Return the new `vopa-video-mpv--cells', recorded for
LAYOUT."
  (let ((line (concat (make-string (car padding) ?\s)
                      (string vopa-video-mpv--upper-half) "\n")))
    (vopa-video-mpv--forget-image session)
    (erase-buffer)
    (insert (make-string (/ (cdr padding) 2) ?\n))
    (let ((start (+ (point) (car padding))))
      (dotimes (_ rows)
        (insert line))
      (goto-char (point-min))
      (vopa-video-mpv--cells-make :layout layout :start start :line (length line)))))

(defun vopa-video-mpv--cell-line (pixels top width map)
  "The half blocks of the two pixel rows of PIXELS from byte TOP, WIDTH across.
A string of WIDTH characters ▀ in which each run of cells of one
key, as `vopa-video-mpv--cell-face' knows them, has that key's face.
MAP is the channel map or nil."
  (let ((line (make-string width vopa-video-mpv--upper-half))
        (below (+ top (* 3 width)))
        (run-start 0) (run-key nil)
        (x 0))
    (while (<= x width)
      (let ((key (and (< x width)
                      (logior (ash (vopa-video-mpv--pixel pixels (+ top (* 3 x)) map) 24)
                              (vopa-video-mpv--pixel pixels (+ below (* 3 x)) map)))))
        (unless (eql key run-key)
          (when run-key
            (put-text-property run-start x 'face (vopa-video-mpv--cell-face run-key) line))
          (setq run-start x run-key key))
        (setq x (1+ x))))
    line))

(defun vopa-video-mpv--paint-cells (cells pixels width rows map)
  "Give each line of CELLS whose pixels PIXELS has changed its new cells.
PIXELS is WIDTH x 2 ROWS of raw RGB; MAP is the channel map or nil.
A line whose two pixel rows equal the last frame's is left alone, so
that redisplay can reuse it."
  (let ((old (vopa-video-mpv--cells-pixels cells))
        (stride (* 3 width)))
    (dotimes (row rows)
      (let ((top (* 2 row stride)))
        (unless (and old (eq t (compare-strings old top (+ top stride stride)
                                                pixels top (+ top stride stride))))
          (let ((pos (+ (vopa-video-mpv--cells-start cells)
                        (* row (vopa-video-mpv--cells-line cells)))))
            (put-text-property pos (1+ pos) 'display
                               (vopa-video-mpv--cell-line pixels top width map))))))
    (setf (vopa-video-mpv--cells-pixels cells) pixels)))

(defun vopa-video-mpv--show-cells (session pixels width height)
  "Draw raw RGB PIXELS, WIDTH x HEIGHT, in SESSION's buffer as half blocks.
Each cell shows two pixels: the upper one as the foreground colour
of the character ▀, the lower one as its background.  Each line of
cells is a string shown by a `display' property: a terminal's
redisplay goes through the faces of a display string two to three
times faster than through those of buffer text.  The text stays
from frame to frame while its layout holds; only lines that change
get a new string, which also spares redisplay the lines above them."
  (with-current-buffer (vopa-video-mpv--session-buffer session)
    (let* ((map (vopa-video-mpv--channel-map-for
                 (window-frame (or (get-buffer-window nil t) (selected-window)))))
           (padding (vopa-video-mpv--padding session))
           (rows (/ height 2))
           (layout (list width rows padding map))
           (cells (vopa-video-mpv--session-cells session))
           (inhibit-read-only t))
      (unless (and cells
                   (equal layout (vopa-video-mpv--cells-layout cells))
                   (eql (buffer-chars-modified-tick) (vopa-video-mpv--cells-tick cells)))
        (setq cells (vopa-video-mpv--lay-out-cells session rows padding layout))
        (setf (vopa-video-mpv--session-cells session) cells))
      (vopa-video-mpv--paint-cells cells pixels width rows map)
      (setf (vopa-video-mpv--cells-tick cells) (buffer-chars-modified-tick)))))

;;;; GPU overlay

(defun vopa-video-mpv--place-overlay (session)
  "Lay SESSION's GPU overlay over the picture's place in its window."
  (let ((window (get-buffer-window (vopa-video-mpv--session-buffer session) 'visible))
        (size (vopa-video-mpv--session-size session)))
    (when (and window size)
      (let* ((edges (window-inside-pixel-edges window))
             (padding (vopa-video-mpv--padding session))
             (place (list window (+ (nth 0 edges) (car padding)) (+ (nth 1 edges) (cdr padding))
                          (car size) (cdr size))))
        (unless (equal place (vopa-video-mpv--session-gpu-place session))
          (setf (vopa-video-mpv--session-gpu-place session) place)
          (apply #'vopa-video-mpv--gpu-place session (append place '(t))))))))

;;;; Commands

(defun vopa-video-mpv--run (&rest args)
  "Run libmpv command ARGS for the current video buffer.
Signal a `user-error' with libmpv's text when it fails."
  (let ((session (vopa-video-mpv--session)))
    (vopa-video-mpv--before-command session args)
    (let ((failure (apply #'vopa-video-mpv--command session args)))
      (when failure
        (user-error "%s: %s" (car args) failure)))
    (vopa-video-mpv--update-status session)
    (vopa-video-mpv--feedback session args)))

(defun vopa-video-mpv-pause ()
  "Pause playback, or go on playing when paused.
At the end of the file, play it again from the start."
  (interactive)
  (if (not (vopa-video-mpv--at-end-p (vopa-video-mpv--session)))
      (vopa-video-mpv--run "cycle" "pause")
    (vopa-video-mpv--leave-end)
    (vopa-video-mpv--run "seek" 0 "absolute")
    (vopa-video-mpv--run "set" "pause" "no")))

(defun vopa-video-mpv--leave-end ()
  "Forget that the current video was sent past its end, if it was."
  (setf (vopa-video-mpv--session-past-end (vopa-video-mpv--session)) nil))

(defun vopa-video-mpv--seek-by (seconds)
  "Seek the current video by SECONDS, noting when that leads past its end.
A seek past the end stops at the last frame without libmpv calling
it the end, yet the video stands at its end.  Seeks sent before the
last one has landed add up."
  (let* ((session (vopa-video-mpv--session))
         (from (or (vopa-video-mpv--session-seek-target session)
                   (vopa-video-mpv--get session "time-pos" 'float)))
         (duration (vopa-video-mpv--get session "duration" 'float)))
    (vopa-video-mpv--leave-end)
    (vopa-video-mpv--run "seek" seconds "relative")
    (when from
      (setf (vopa-video-mpv--session-seek-target session) (+ from seconds)
            (vopa-video-mpv--session-past-end session)
            (and duration (>= (+ from seconds) duration))))))

(defun vopa-video-mpv-seek-forward (&optional seconds)
  "Seek forward by SECONDS, `vopa-video-mpv-seek-step' by default.
Interactively, a numeric prefix argument gives SECONDS."
  (interactive "P")
  (vopa-video-mpv--seek-by (if seconds (prefix-numeric-value seconds) vopa-video-mpv-seek-step)))

(defun vopa-video-mpv-seek-backward (&optional seconds)
  "Seek back by SECONDS, `vopa-video-mpv-seek-step' by default.
Interactively, a numeric prefix argument gives SECONDS."
  (interactive "P")
  (vopa-video-mpv--seek-by (- (if seconds (prefix-numeric-value seconds) vopa-video-mpv-seek-step))))

(defun vopa-video-mpv-seek-forward-long ()
  "Seek forward by `vopa-video-mpv-seek-long-step' seconds."
  (interactive)
  (vopa-video-mpv--seek-by vopa-video-mpv-seek-long-step))

(defun vopa-video-mpv-seek-backward-long ()
  "Seek back by `vopa-video-mpv-seek-long-step' seconds."
  (interactive)
  (vopa-video-mpv--seek-by (- vopa-video-mpv-seek-long-step)))

(defun vopa-video-mpv-frame-step ()
  "Pause and show the next frame."
  (interactive)
  (vopa-video-mpv--leave-end)
  (vopa-video-mpv--run "frame-step"))

(defun vopa-video-mpv-frame-back-step ()
  "Pause and show the previous frame."
  (interactive)
  (vopa-video-mpv--leave-end)
  (vopa-video-mpv--run "frame-back-step"))

(defun vopa-video-mpv-speed-up ()
  "Play faster, by `vopa-video-mpv-speed-factor'."
  (interactive)
  (vopa-video-mpv--run "multiply" "speed" vopa-video-mpv-speed-factor))

(defun vopa-video-mpv-speed-down ()
  "Play slower, by `vopa-video-mpv-speed-factor'."
  (interactive)
  (vopa-video-mpv--run "multiply" "speed" (/ 1.0 vopa-video-mpv-speed-factor)))

(defun vopa-video-mpv-speed-reset ()
  "Play at normal speed."
  (interactive)
  (vopa-video-mpv--run "set" "speed" "1"))

(defun vopa-video-mpv-volume-up ()
  "Raise the volume by `vopa-video-mpv-volume-step'."
  (interactive)
  (vopa-video-mpv--run "add" "volume" vopa-video-mpv-volume-step))

(defun vopa-video-mpv-volume-down ()
  "Lower the volume by `vopa-video-mpv-volume-step'."
  (interactive)
  (vopa-video-mpv--run "add" "volume" (- vopa-video-mpv-volume-step)))

(defun vopa-video-mpv-mute ()
  "Mute the sound, or bring it back."
  (interactive)
  (vopa-video-mpv--run "cycle" "mute"))

(defun vopa-video-mpv-cycle-subtitles ()
  "Show the next subtitle track, or none after the last."
  (interactive)
  (vopa-video-mpv--run "cycle" "sub"))

(defun vopa-video-mpv-cycle-audio ()
  "Play the next audio track."
  (interactive)
  (vopa-video-mpv--run "cycle" "audio"))

(defun vopa-video-mpv-ab-loop ()
  "Set the A point of a loop, then its B point, then clear the loop."
  (interactive)
  (vopa-video-mpv--run "ab-loop"))

(defun vopa-video-mpv--playlist-step (command edge)
  "Run the playlist COMMAND, or say that the playlist ends there.
EDGE is `last' or `first': the entry where COMMAND cannot go on
unless the playlist loops."
  (let* ((session (vopa-video-mpv--session))
         (pos (or (vopa-video-mpv--get session "playlist-pos" 'int) -1))
         (count (or (vopa-video-mpv--get session "playlist-count" 'int) 0)))
    (when (and (member (vopa-video-mpv--get session "loop-playlist" 'string) '(nil "no"))
               (if (eq edge 'last) (>= pos (1- count)) (<= pos 0)))
      (user-error (if (eq edge 'last) "Last entry" "First entry")))
    (vopa-video-mpv--run command)))

(defun vopa-video-mpv-playlist-next ()
  "Play the next entry of the playlist."
  (interactive)
  (vopa-video-mpv--playlist-step "playlist-next" 'last))

(defun vopa-video-mpv-playlist-prev ()
  "Play the previous entry of the playlist."
  (interactive)
  (vopa-video-mpv--playlist-step "playlist-prev" 'first))

(defun vopa-video-mpv-reload (&rest _)
  "Load the current entry again and go on from the same position.
This is `revert-buffer' in video buffers (\\[revert-buffer])."
  (interactive)
  (let* ((session (vopa-video-mpv--session))
         (position (vopa-video-mpv--get session "time-pos" 'float)))
    ;; The start option applies to the next load; the file-loaded event
    ;; that the load brings puts it back.
    (when position
      (vopa-video-mpv--run "set" "start" (format "%.3f" position))
      (setf (vopa-video-mpv--session-reload-start session) t))
    (vopa-video-mpv--run "playlist-play-index" "current")))

(defun vopa-video-mpv--screenshot-file ()
  "A new file name for a screenshot of the current buffer's video."
  (expand-file-name (format-time-string "vopa-video-mpv-%Y%m%d-%H%M%S-%3N.tif")
                    (or vopa-video-mpv-screenshot-directory default-directory)))

(defun vopa-video-mpv-screenshot (&optional file)
  "Save the current frame as a TIFF image in FILE.
FILE defaults to a new name in `vopa-video-mpv-screenshot-directory'.
The frame is saved at the video's own size, except with the
background ring, which saves the picture shown.  Return FILE."
  (interactive)
  (let* ((session (vopa-video-mpv--session))
         (file (expand-file-name (or file (vopa-video-mpv--screenshot-file))))
         (size (or (vopa-video-mpv--session-video session)
                   (user-error "No video to take a screenshot of")))
         (limit (vopa-video-mpv--size-limit (vopa-video-mpv--session-method session))))
    (unless (if (eq (vopa-video-mpv--session-method session) 'ring)
                ;; The ring leaves the file shown alone until two more are.
                ;; A file that cannot be written gets the same message as a
                ;; failed render.
                (let ((shown (plist-get (cdr (vopa-video-mpv--session-image session)) :file)))
                  (when shown
                    (ignore-error file-error
                      (copy-file shown file t)
                      t)))
              (vopa-video-mpv--write-tiff session file (min limit (car size)) (min limit (cdr size))))
      (user-error "Could not save a screenshot to %s" file))
    (message "Saved %s" file)
    file))

(defun vopa-video-mpv-quit ()
  "Stop the video and kill its buffer."
  (interactive)
  (vopa-video-mpv--session)
  (quit-window t))

;;;; Mode

(defvar vopa-video-mpv-mode-map
  (let ((map (make-sparse-keymap)))
    (dolist (binding
             '(("SPC" . vopa-video-mpv-pause)
               ("p" . vopa-video-mpv-pause)
               ("<right>" . vopa-video-mpv-seek-forward)
               ("<left>" . vopa-video-mpv-seek-backward)
               ("<up>" . vopa-video-mpv-seek-forward-long)
               ("<down>" . vopa-video-mpv-seek-backward-long)
               ("." . vopa-video-mpv-frame-step)
               ("," . vopa-video-mpv-frame-back-step)
               ("]" . vopa-video-mpv-speed-up)
               ("[" . vopa-video-mpv-speed-down)
               ("DEL" . vopa-video-mpv-speed-reset)
               ("0" . vopa-video-mpv-volume-up)
               ("9" . vopa-video-mpv-volume-down)
               ("m" . vopa-video-mpv-mute)
               ("j" . vopa-video-mpv-cycle-subtitles)
               ("#" . vopa-video-mpv-cycle-audio)
               ("l" . vopa-video-mpv-ab-loop)
               (">" . vopa-video-mpv-playlist-next)
               ("<" . vopa-video-mpv-playlist-prev)
               ("s" . vopa-video-mpv-screenshot)
               ("q" . vopa-video-mpv-quit)
               ("J" . vopa-video-mpv-sub-add)
               ("t" . vopa-video-mpv-goto)
               ("<next>" . vopa-video-mpv-chapter-next)
               ("<prior>" . vopa-video-mpv-chapter-prev)
               ("P" . vopa-video-mpv-playlist)
               ("f" . vopa-video-mpv-full-window)
               ("<mouse-1>" . vopa-video-mpv-mouse-pause)
               ("<down-mouse-1>" . ignore)
               ("<mouse-4>" . vopa-video-mpv-mouse-seek-forward)
               ("<mouse-5>" . vopa-video-mpv-mouse-seek-backward)
               ("<wheel-up>" . vopa-video-mpv-mouse-seek-forward)
               ("<wheel-down>" . vopa-video-mpv-mouse-seek-backward)))
      (define-key map (kbd (car binding)) (cdr binding)))
    map)
  "Keys of video buffers.")

(define-derived-mode vopa-video-mpv-mode special-mode "Video"
  "Major mode of a buffer that plays a video with libmpv.
Start one with `vopa-video-mpv-play'.  Killing the buffer stops the
player.

\\{vopa-video-mpv-mode-map}"
  :group 'vopa-video-mpv
  (setq buffer-undo-list t
        truncate-lines t
        cursor-type nil
        show-trailing-whitespace nil
        mode-line-process '("" vopa-video-mpv--playlist-position vopa-video-mpv--mode-line)
        revert-buffer-function #'vopa-video-mpv-reload)
  (face-remap-add-relative 'default 'vopa-video-mpv-background)
  (face-remap-add-relative 'fringe 'vopa-video-mpv-background)
  ;; Lines of one character in thousands of faces: composing and
  ;; reordering them would cost redisplay a fifth of its time for nothing.
  (setq-local auto-composition-mode nil)
  (setq bidi-paragraph-direction 'left-to-right
        bidi-inhibit-bpa t)
  (add-hook 'window-size-change-functions #'vopa-video-mpv--window-changed nil t)
  (add-hook 'window-selection-change-functions #'vopa-video-mpv--window-changed nil t)
  (add-hook 'kill-buffer-hook #'vopa-video-mpv--cleanup nil t)
  (add-hook 'change-major-mode-hook #'vopa-video-mpv--cleanup nil t))

(provide 'vopa-video-mpv)

;; The package's other files, one concern each; each requires this one.
(require 'vopa-video-mpv-feedback)      ; what a command did, in the echo area
(require 'vopa-video-mpv-position)      ; resume, go to a time, chapters
(require 'vopa-video-mpv-playlist)      ; directories, the playlist buffer
(require 'vopa-video-mpv-mouse)         ; clicks, wheel, the progress bar
(require 'vopa-video-mpv-full-window)   ; the video alone in its frame
(require 'vopa-video-mpv-files)         ; Dired and `find-file'
(require 'vopa-video-mpv-menu)          ; the Video menu

;;; vopa-video-mpv.el ends here
