"use strict";
// The camera's page. Plays /stream through MediaSource rather than
// <video src>: the page sees the response itself (its status, the server's
// reason for a refusal, the words a stream ends with) and decides how much
// stays buffered, so that a live picture keeps up. Whatever stops the
// picture is said in words, and the page comes back by itself where it can.

const player = document.getElementById("player");
const screen = document.getElementById("screen");
const notice = document.getElementById("notice");
const statusLine = document.getElementById("status");
const retryButton = document.getElementById("retry");
const liveMark = document.getElementById("live");
const delayLine = document.getElementById("delay");
const viewersLine = document.getElementById("viewers");
const settingsLine = document.getElementById("settings");
const qualityMenu = document.getElementById("quality");
const soundButton = document.getElementById("sound");
const volumeSlider = document.getElementById("volume");

// More than this buffered ahead of the picture, and it jumps to the newest
// data, keeping a margin so that it does not run dry at once; more than
// SPEED_UP, and it plays 10% faster until it is down to the margin (a jump
// costs the time the browser takes to seek).
const MAX_LEAD = 0.3;
const SPEED_UP = 0.15;
const MARGIN = 0.1;
// Played data older than this (in seconds) is dropped: memory stays bounded.
const KEEP = 10;
// A live session's length: at its end the page starts the next one. One
// that ends this much (in seconds) short of it was cut off: lighttpd ends
// the response of a handler that died as it ends any other.
const LIVE_DURATION = 600;
const CUT_SHORT = 1;
// Waits before trying again after a failure: doubled at each failure in a
// row, up to the last; a stream that plays starts again from the first.
const BACKOFF = [1, 2, 4, 8, 15, 30];
// Nothing new for longer than this (seconds), and the stream stalls: the
// live edge moves on without the page, and the delay counts the wait.
const STALE = 0.25;
// How often the number of viewers is asked for (seconds).
const VIEWERS_EVERY = 10;
// The words the handler ends a live stream with when its source stopped.
const SOURCE_STOPPED = "The stream's source stopped";
// Stream options a link to the page may give, passed on as they are.
const LINK_OPTIONS = ["resolution", "fps", "audio", "mode", "id", "duration", "start", "time"];
// How often the list of recordings is asked for again (seconds).
const RECORDINGS_EVERY = 30;

// The page's own session number, for the device's records.
const pageId = crypto.getRandomValues(new Uint32Array(1))[0] % 1000000;
const link = new URLSearchParams(location.search);

// The session playing: its fetch, its SourceBuffer, the chunks not yet
// appended, what its stream is (tracks, frame times) and how it ended.
let current = null;
let failures = 0;
let retryTimer = null;
// The time (Unix seconds) the page plays the recordings from, chosen on
// the timeline; null while it plays live. And the recordings listed.
let playFrom = null;
let recordings = [];

function show(text, { failed = false, covered = true, button = null } = {}) {
  statusLine.textContent = text;
  statusLine.classList.toggle("failed", failed);
  notice.hidden = !covered;
  retryButton.hidden = button === null;
  if (button !== null) {
    retryButton.textContent = button.label;
    retryButton.onclick = button.action;
  }
}

// Stops the session's fetch and clears the picture's marks: the notice
// says why.
function stop(session) {
  session.controller.abort();
  if (session === current) current = null;
  liveMark.hidden = true;
  delayLine.textContent = "";
}

// A failure the page cannot mend: said, and left to the person.
function fail(session, text, button = null) {
  if (session !== current) return;
  stop(session);
  show(text, { failed: true, button });
}

// A failure that may pass: said with a countdown, then a new session.
// SECONDS, when given (a Retry-After), replaces the backoff's wait.
function retry(session, text, seconds = null) {
  if (session !== current) return;
  stop(session);
  let left = seconds ?? BACKOFF[Math.min(failures, BACKOFF.length - 1)];
  failures++;
  const tick = () => {
    if (left <= 0) {
      retryTimer = null;
      start();
      return;
    }
    show(`${text}, trying again in ${left} s`, { failed: true });
    left--;
    retryTimer = setTimeout(tick, 1000);
  };
  tick();
}

// The options of a session: the chosen quality, made by the page, and
// what a link to the page gives (a recording, or options to try).
function sessionOptions() {
  const options = new URLSearchParams();
  const [size, fps] = qualityMenu.value ? qualityMenu.value.split("@") : [];
  if (size) options.set("resolution", size);
  if (fps) options.set("fps", fps);
  if (playFrom !== null) {
    options.set("mode", "playback");
    options.set("time", Math.floor(playFrom));
    return options;
  }
  if (link.has("recording")) {
    options.set("mode", "playback");
    options.set("id", link.get("recording"));
  } else {
    options.set("id", pageId);
    options.set("duration", LIVE_DURATION);
  }
  for (const name of LINK_OPTIONS)
    if (link.has(name)) options.set(name, link.get(name));
  return options;
}

function start() {
  if (current) stop(current);
  clearTimeout(retryTimer);
  retryTimer = null;
  const options = sessionOptions();
  const session = {
    controller: new AbortController(),
    live: options.get("mode") !== "playback",
    recording: options.get("id") ?? "at " + clock(playFrom),
    from: playFrom, asked: performance.now(), shownAfter: null,
    duration: Number(options.get("duration")) || 0,
    queue: [], done: false, buffer: null, firstTime: null,
    note: null, audio: null, newest: null, frameTimes: [],
  };
  current = session;
  settingsLine.textContent = "";
  if (!window.MediaSource) {
    fail(session, "this browser cannot play the camera's stream (it has no MediaSource)");
    return;
  }
  show("connecting to the camera");
  const source = new MediaSource();
  session.source = source;
  player.src = URL.createObjectURL(source);
  // Firefox does not autoplay a MediaSource; a refusal is tried again
  // once data has come.
  player.play().catch(() => {});
  source.addEventListener("sourceopen", () => {
    URL.revokeObjectURL(player.src);
    receive(session, "/stream?" + options);
  }, { once: true });
}

// Opens the SourceBuffer once the chunks held name the stream's tracks: a
// recording has those it was made with, whatever the options say. False
// while they do not yet, or when the browser cannot play them.
function openBuffer(session) {
  const head = new TextDecoder("latin1").decode(session.queue.map((chunk) => chunk.data)
    .reduce(joined));
  if (!head.includes("V_VP8")) return false;
  session.audio = head.includes("A_OPUS") ? "opus" : head.includes("A_VORBIS") ? "vorbis" : null;
  const type = `video/webm; codecs="vp8${session.audio ? "," + session.audio : ""}"`;
  if (!MediaSource.isTypeSupported(type)) {
    fail(session, "this browser cannot play the camera's stream (" + type + ")");
    return false;
  }
  try {
    session.buffer = session.source.addSourceBuffer(type);
  } catch (error) {
    fail(session, "this browser cannot take the camera's stream: " + error.message);
    return false;
  }
  session.buffer.addEventListener("updateend", () => {
    if (session.appending !== undefined && session.appending !== session.newest) {
      session.newest = session.appending;
      session.newestAt = performance.now();
    }
    keepLive(session);
    feed(session);
  });
  return true;
}

// A refusal, by its status: said, and tried again where it may pass.
async function refused(session, response) {
  let reason = "";
  try {
    reason = (await response.json()).error;
  } catch {
    // No JSON body: the status alone says it.
  }
  reason = reason || `${response.status} ${response.statusText}`;
  if (response.status === 401) {
    fail(session, "wrong user or password",
         { label: "Try again", action: () => location.reload() });
  } else if (response.status === 400) {
    fail(session, "this option is not allowed: " + reason.replace(/^Invalid value for /, ""));
  } else if (response.status === 404) {
    fail(session, "no such recording on the camera");
  } else if (response.status === 503) {
    const after = parseInt(response.headers.get("Retry-After"), 10);
    retry(session, "the device serves its most viewers", after > 0 ? after : null);
  } else {
    retry(session, "the camera cannot stream now: " + reason);
  }
}

function joined(a, b) {
  const both = new Uint8Array(a.length + b.length);
  both.set(a);
  both.set(b, a.length);
  return both;
}

// Chromium's MediaSource refuses a cluster whose blocks go back in time,
// which an older handler's recordings may hold. Such a block starts a new
// cluster of the same time, so that every block keeps its time. A cluster
// of known size (not a live one) is left as it is. On the way the page
// learns the stream's tracks, its blocks' times, and the words a Void
// element carries (which it takes out).
const SEGMENT = 0x18538067, CLUSTER = 0x1f43b675, TIMECODE = 0xe7;
const TRACKS = 0x1654ae6b, TRACK_ENTRY = 0xae, TRACK_NUMBER = 0xd7, TRACK_TYPE = 0x83;
const BLOCK_GROUP = 0xa0, BLOCK = 0xa1, SIMPLE_BLOCK = 0xa3, VOID = 0xec;
const VIDEO_TRACK = 1;
const CLUSTER_START = new Uint8Array([0x1f, 0x43, 0xb6, 0x75, 0x01, 0xff, 0xff, 0xff,
                                      0xff, 0xff, 0xff, 0xff]);

// An EBML variable-length number at data[at]: [value, where it ends], or
// null when data ends first. An id keeps its length marker, a size does
// not; an unknown size (all ones) is Infinity.
function readNumber(data, at, keepMarker) {
  if (at >= data.length) return null;
  let length = 1;
  while (length <= 8 && !(data[at] & (0x100 >> length))) length++;
  if (length > 8 || at + length > data.length) return null;
  let value = keepMarker ? data[at] : data[at] & (0xff >> length);
  let ones = value === (0xff >> length);
  for (let i = 1; i < length; i++) {
    value = value * 256 + data[at + i];
    ones = ones && data[at + i] === 0xff;
  }
  return [!keepMarker && ones ? Infinity : value, at + length];
}

function readUnsigned(data, from, to) {
  let value = 0;
  for (let i = from; i < to; i++) value = value * 256 + data[i];
  return value;
}

// Returns a function that takes the stream's chunks and gives back what
// can be appended of them so far, as { data, newest } (the newest block's
// time in seconds, or null), telling SESSION the video frames' times and a
// note the stream ends with.
function clusterSplitter(session) {
  let pending = new Uint8Array(0), clusterTime = 0, timecode = null;
  let last = -Infinity, splittable = false, trackNumber = 0;
  const trackTypes = new Map();
  return (chunk) => {
    const data = joined(pending, chunk), parts = [];
    let at = 0, from = 0, newest = null;
    for (;;) {
      const id = readNumber(data, at, true);
      const size = id && readNumber(data, id[1], false);
      if (!size) break;
      if ([SEGMENT, CLUSTER, TRACKS, TRACK_ENTRY].includes(id[0])) {
        if (id[0] === CLUSTER) [splittable, last] = [size[0] === Infinity, -Infinity];
        at = size[1];
        continue;
      }
      const start = at, end = size[1] + size[0];
      if (end > data.length) break;
      if (id[0] === TIMECODE) {
        clusterTime = readUnsigned(data, size[1], end);
        timecode = data.slice(start, end);
      } else if (id[0] === TRACK_NUMBER) {
        trackNumber = readUnsigned(data, size[1], end);
      } else if (id[0] === TRACK_TYPE) {
        trackTypes.set(trackNumber, readUnsigned(data, size[1], end));
      } else if (id[0] === VOID) {
        session.note = new TextDecoder("latin1").decode(data.subarray(size[1], end));
        parts.push(data.subarray(from, start));
        from = end;
      } else if (id[0] === SIMPLE_BLOCK || id[0] === BLOCK_GROUP) {
        let block = size[1];
        // In a group, the Block child.
        for (let child = block; id[0] === BLOCK_GROUP && child < end;) {
          const childId = readNumber(data, child, true), childSize = readNumber(data, childId[1], false);
          if (childId[0] === BLOCK) block = childSize[1];
          child = childSize[1] + childSize[0];
        }
        const track = readNumber(data, block, false);
        if (!track) break;
        const time = clusterTime + ((data[track[1]] << 24 | data[track[1] + 1] << 16) >> 16);
        if (time < last && splittable && timecode !== null) {
          parts.push(data.subarray(from, start), CLUSTER_START, timecode);
          from = start;
        }
        last = time;
        newest = Math.max(newest ?? -Infinity, time / 1000);
        if (trackTypes.get(track[0]) === VIDEO_TRACK) {
          session.frameTimes.push(time / 1000);
          if (session.frameTimes.length > 50) session.frameTimes.shift();
        }
      }
      at = end;
    }
    parts.push(data.subarray(from, at));
    pending = data.slice(at);
    return { data: parts.reduce(joined), newest };
  };
}

async function receive(session, url) {
  let reader;
  const split = clusterSplitter(session);
  try {
    const response = await fetch(url, { credentials: "same-origin", cache: "no-store",
                                        signal: session.controller.signal });
    if (!response.ok) {
      await refused(session, response);
      return;
    }
    reader = response.body.getReader();
  } catch {
    retry(session, "cannot reach the camera");
    return;
  }
  try {
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      const appendable = split(value);
      if (appendable.data.length === 0) continue;
      session.queue.push(appendable);
      if (session.buffer !== null || openBuffer(session)) feed(session);
    }
  } catch {
    retry(session, "connection lost");
    return;
  }
  session.done = true;
  if (session.buffer === null) retry(session, "the stream ended before its first picture");
  feed(session);
}

// Appends the next chunk, else drops old data, else ends the source once
// the response has ended; one SourceBuffer operation at a time.
function feed(session) {
  const buffer = session.buffer;
  if (session !== current || buffer === null || buffer.updating) return;
  try {
    if (session.queue.length > 0) {
      const chunk = session.queue.shift();
      session.appending = chunk.newest ?? session.appending;
      buffer.appendBuffer(chunk.data);
      return;
    }
    const buffered = buffer.buffered;
    if (buffered.length > 0 && player.currentTime - buffered.start(0) > 2 * KEEP) {
      buffer.remove(buffered.start(0), player.currentTime - KEEP);
      return;
    }
    if (session.done && session.source.readyState === "open") session.source.endOfStream();
  } catch (error) {
    fail(session, "this browser cannot take the camera's stream: " + error.message);
  }
}

// At the live edge: past MAX_LEAD of buffered data ahead (after a stall,
// a slow start or a time in the background), jump forward; a little ahead,
// catch up by playing faster.
function keepLive(session) {
  if (session !== current || session.buffer === null) return;
  const buffered = session.buffer.buffered;
  if (buffered.length === 0) return;
  if (session.firstTime === null) {
    session.firstTime = buffered.start(0);
    if (player.paused) player.play().catch(() => {});
  }
  if (!session.live) return;
  const end = buffered.end(buffered.length - 1), lead = end - player.currentTime;
  if (lead > MAX_LEAD) {
    player.currentTime = end - MARGIN;
    player.playbackRate = 1;
  } else if (lead > SPEED_UP) {
    player.playbackRate = 1.1;
  } else if (lead <= MARGIN) {
    player.playbackRate = 1;
  }
}

// The frame rate of the newest video frames, from their times in the
// stream; null until they span a second.
function frameRate(times) {
  const span = times.length > 1 ? times[times.length - 1] - times[0] : 0;
  return span >= 1 ? (times.length - 1) / span : null;
}

// What is streaming, as the stream itself says: the picture's size (the
// video element's), the frame rate of its frames, its sound, live or the
// recording. And the delay behind live: the newest block appended against
// the picture shown, both in the stream's own times, plus the wait while
// nothing comes.
function showPlaying() {
  const session = current;
  if (!session || session.buffer === null || !player.videoWidth) return;
  const rate = frameRate(session.frameTimes);
  settingsLine.textContent = [
    `${player.videoWidth}×${player.videoHeight}`,
    rate === null ? null : `${Math.round(rate * 10) / 10} fps`,
    session.audio ? "with sound" : "no sound",
    session.live ? "live" : `recording ${session.recording}`,
  ].filter(Boolean).join(" · ");
  if (!session.live || player.paused || session.newest === null) return;
  const stale = (performance.now() - session.newestAt) / 1000;
  const delay = Math.max(session.newest - player.currentTime, 0) + (stale > STALE ? stale : 0);
  delayLine.textContent = delay.toFixed(2) + " s behind live";
}

player.addEventListener("playing", () => {
  if (!current) return;
  // From the request at a new position to its first picture.
  if (current.shownAfter === null) {
    current.shownAfter = performance.now() - current.asked;
    player.dataset.shownAfter = current.shownAfter.toFixed(0);
  }
  liveMark.hidden = !current.live;
  failures = 0;
  show("playing", { covered: false });
  // The count, with this session in it.
  if (!current.counted) askStatus();
  current.counted = true;
});
player.addEventListener("waiting", () => {
  if (current) show("waiting for the picture", { covered: false });
});
player.addEventListener("ended", () => {
  const session = current;
  if (!session) return;
  // Played up to the end of what has come while the response goes on:
  // the browser took that for the media's end. Play on as more comes.
  if (!session.done) {
    player.play().catch(() => {});
    return;
  }
  if (!session.live) {
    // Played from the timeline: on to the next recording, if there is one.
    const next = session.from === null ? null : nextRecording(session.from);
    if (next !== null) {
      playAt(next.start);
      return;
    }
    stop(session);
    show("the recording ended", { button: { label: "Play again", action: start } });
    return;
  }
  const played = session.firstTime === null ? 0 : player.currentTime - session.firstTime;
  if (session.note === SOURCE_STOPPED)
    retry(session, "the camera's stream stopped");
  else if (session.duration > 0 && played < session.duration - CUT_SHORT)
    retry(session, "connection lost");
  else
    start();
});
player.addEventListener("error", () => {
  if (current) fail(current, "this browser cannot play the camera's stream: " +
                    (player.error.message || "error " + player.error.code));
});
document.addEventListener("visibilitychange", () => {
  if (!document.hidden && current) keepLive(current);
});
setInterval(showPlaying, 250);

// Sound: off at first (browsers start a picture with sound only after a
// click); the page's volume, kept for the next visit.
function showSound() {
  soundButton.textContent = player.muted ? "Turn sound on" : "Mute";
  soundButton.setAttribute("aria-pressed", String(!player.muted));
}
volumeSlider.value = localStorage.getItem("volume") ?? volumeSlider.value;
player.volume = Number(volumeSlider.value);
soundButton.addEventListener("click", () => {
  player.muted = !player.muted;
  showSound();
});
volumeSlider.addEventListener("input", () => {
  player.volume = Number(volumeSlider.value);
  player.muted = player.volume === 0;
  localStorage.setItem("volume", volumeSlider.value);
  showSound();
});
showSound();

document.getElementById("fullscreen").addEventListener("click", () => {
  if (document.fullscreenElement) document.exitFullscreen();
  else screen.requestFullscreen().catch(() => {});
});

// The frame shown, as a PNG the browser saves.
document.getElementById("snapshot").addEventListener("click", () => {
  if (!player.videoWidth) return;
  const canvas = document.createElement("canvas");
  canvas.width = player.videoWidth;
  canvas.height = player.videoHeight;
  canvas.getContext("2d").drawImage(player, 0, 0);
  canvas.toBlob((image) => {
    const saved = document.getElementById("saved");
    if (saved.href) URL.revokeObjectURL(saved.href);
    saved.href = URL.createObjectURL(image);
    saved.download = "camera-" + new Date().toISOString().slice(0, 19).replace(/[T:]/g, "-") + ".png";
    saved.dataset.size = `${canvas.width}x${canvas.height}`;
    saved.click();
  }, "image/png");
});

qualityMenu.addEventListener("change", start);

// The device's qualities (its first the default) and its viewers now,
// behind the same login. Without them the page plays the device's own
// default.
async function askStatus() {
  try {
    const response = await fetch("/status", { credentials: "same-origin", cache: "no-store" });
    if (!response.ok) return null;
    const status = await response.json();
    viewersLine.textContent = status.viewers === 1 ? "1 viewer" : `${status.viewers} viewers`;
    return status;
  } catch {
    return null;
  }
}

async function begin() {
  const status = await askStatus();
  for (const { width, height, fps } of status ? status.qualities : []) {
    const option = new Option(`${height}p · ${fps} fps`, `${width}x${height}@${fps}`);
    option.title = `${width}×${height}, ${fps} frames a second`;
    qualityMenu.add(option);
  }
  const chosen = link.get("quality");
  if (chosen && [...qualityMenu.options].some((option) => option.value === chosen))
    qualityMenu.value = chosen;
  qualityMenu.hidden = qualityMenu.options.length < 2 || link.has("recording");
  setInterval(askStatus, VIEWERS_EVERY * 1000);
  if (link.has("time")) playFrom = Number(link.get("time"));
  askRecordings();
  setInterval(askRecordings, RECORDINGS_EVERY * 1000);
  start();
}

// Recordings: the device's list, behind the same login, drawn on a
// timeline over their span; a click on it plays from the time clicked
// (the page asks the device again, at that position), and on to the next
// recording at each one's end.
const recordingsBox = document.getElementById("recordings");
const timeline = document.getElementById("timeline");
const cursor = document.getElementById("cursor");
const recordingList = document.getElementById("recording-list");
const liveButton = document.getElementById("golive");

function clock(seconds) {
  return seconds === null ? "" : new Date(seconds * 1000).toLocaleString();
}

function span() {
  const first = recordings[0], last = recordings[recordings.length - 1];
  return [first.start, Math.max(last.start + last.duration, first.start + 1)];
}

// The recording after the one that holds TIME, or null.
function nextRecording(time) {
  const holding = recordings.filter((r) => r.start <= time).pop();
  return recordings.find((r) => r.start > (holding ? holding.start : time)) ?? null;
}

function playAt(time) {
  playFrom = time;
  liveButton.hidden = false;
  qualityMenu.disabled = true;
  start();
}

function drawRecordings() {
  recordingsBox.hidden = recordings.length === 0;
  if (recordings.length === 0) return;
  const [from, to] = span();
  for (const old of timeline.querySelectorAll(".recorded")) old.remove();
  recordingList.replaceChildren();
  for (const recording of recordings) {
    const bar = document.createElement("span");
    bar.className = "recorded";
    bar.style.left = `${(100 * (recording.start - from)) / (to - from)}%`;
    bar.style.width = `${(100 * recording.duration) / (to - from)}%`;
    bar.title = `${clock(recording.start)}, ${Math.round(recording.duration)} s`;
    timeline.append(bar);
    const item = document.createElement("li");
    const play = document.createElement("button");
    play.type = "button";
    play.textContent = "Play";
    play.addEventListener("click", () => playAt(recording.start));
    const file = document.createElement("a");
    file.href = `/recordings/${recording.id}.webm`;
    file.download = `camera-${recording.id}.webm`;
    file.textContent = "file";
    const size = (recording.size / 1e6).toFixed(1);
    item.append(play, ` ${clock(recording.start)} · ${Math.round(recording.duration)} s · ` +
                `${size} MB · ${recording.profile} `, file);
    recordingList.append(item);
  }
  document.getElementById("span-start").textContent = clock(from);
  document.getElementById("span-end").textContent = clock(to);
}

async function askRecordings() {
  try {
    const response = await fetch("/recordings", { credentials: "same-origin", cache: "no-store" });
    if (!response.ok) return;
    recordings = (await response.json()).recordings.filter((r) => r.duration > 0);
    drawRecordings();
  } catch {
    // The list stays as it was.
  }
}

// TIME, or where the next recording starts when none holds it (a gap
// while nothing was recorded).
function playable(time) {
  const holding = recordings.find((r) => r.start <= time && time < r.start + r.duration);
  return holding ? time
    : (recordings.find((r) => r.start > time) ?? recordings[recordings.length - 1]).start;
}

timeline.addEventListener("click", (event) => {
  if (recordings.length === 0) return;
  const [from, to] = span(), box = timeline.getBoundingClientRect();
  playAt(playable(from + ((event.clientX - box.left) / box.width) * (to - from)));
});
timeline.addEventListener("keydown", (event) => {
  if (playFrom === null || !["ArrowLeft", "ArrowRight"].includes(event.key)) return;
  playAt(playable(playFrom + (event.key === "ArrowLeft" ? -10 : 10)));
});
liveButton.addEventListener("click", () => {
  playFrom = null;
  liveButton.hidden = true;
  qualityMenu.disabled = false;
  cursor.hidden = true;
  start();
});
// Where the picture is in the recordings.
setInterval(() => {
  const session = current;
  if (!session || session.from === null || session.firstTime === null || recordings.length === 0) return;
  const [from, to] = span();
  const now = session.from + (player.currentTime - session.firstTime);
  cursor.hidden = false;
  cursor.style.left = `${Math.min(100, (100 * (now - from)) / (to - from))}%`;
}, 250);
begin();
