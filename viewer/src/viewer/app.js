// The image viewer (viewer.html?study=UID). A series panel, one or two stack viewports (1x2 to compare two
// series), a toolbar and keyboard shortcuts, corner overlays, measurements and background loading of the
// stack on screen. Every action is in one table, reached from its button and from its key. When the server
// goes away, at start-up or later, whatever could not be loaded is loaded again once it is back
// (./connection.js shows the banner meanwhile).
//
// The first image is what the user waits for: the mouse tools, measurements and cine (./tools.js with the
// Cornerstone tools library, a large share of the code) load only once it is painted. Until then the
// toolbar's choices are remembered and applied when they arrive.
import { el } from "../lib/dom.js";
import { core, initCornerstone, dicomURL, adoptFile } from "../lib/cornerstone.js";
import { seriesOfStudy, sortSeries } from "./study.js";
import { Pane } from "./pane.js";
import { SeriesPanel } from "./seriesPanel.js";
import { preloadStack } from "./preload.js";
import { isServerReachable } from "./reachability.js";
import { serverGoneText, serverIsBack, whenServerAnswers } from "./connection.js";
import { prefetchStudy } from "./prefetch.js";
import { actionForKey } from "./keys.js";
import { followDrags, windowAfterDrag } from "./windowDrag.js";
import { bindPrimaryTool, primaryToolName, selectPrimaryTool } from "./primaryTool.js";

const renderingEngineId = "zuv-viewer";
const toolGroupId = "zuv-viewer-tools";

// Window presets for CT, in Hounsfield units.
const presets = {
  soft: { width: 400, center: 40 },
  lung: { width: 1500, center: -600 },
  bone: { width: 2000, center: 300 },
  brain: { width: 80, center: 40 },
};

const $ = (id) => document.getElementById(id);

const state = {
  series: [],
  panes: [],
  active: null,
  twoUp: false,
  toolGroup: null,
  engine: null,
  // Whether the page acts on input itself (before, the page script keeps it: earlyInput.js).
  inputReady: false,
};

// ./tools.js once loaded (and initialised, with the tool group made); null before.
let toolkit = null;
let toolkitLoading = null;

// Loads the tools and puts every viewport made so far into their group; later calls share the first.
function loadToolkit() {
  if (!toolkitLoading) {
    toolkitLoading = whenServerAnswers(() => import("./tools.js")).then((module) => {
      module.initTools(state.panes.map((pane) =>
        ({ element: pane.canvasHost, viewportId: pane.viewportId, renderingEngineId })));
      state.toolGroup = module.createToolGroup(toolGroupId, renderingEngineId, state.panes.map((p) => p.viewportId));
      // The tools compute a measurement's statistics while drawing it: refresh the list when they change.
      for (const name of module.measurementEvents) core.eventTarget.addEventListener(name, showMeasurements);
      toolkit = module;
      bindPrimaryTool((name) => module.setPrimaryTool(state.toolGroup, name));
      syncControls();
      return module;
    });
    toolkitLoading.catch((error) => setStatus("The image tools could not be loaded: " + error.message, true));
  }
  return toolkitLoading;
}

// --- status line -------------------------------------------------------------------------------------------

function setStatus(text, isError) {
  const status = $("viewer-status");
  status.textContent = text;
  status.classList.toggle("error", Boolean(isError));
  status.setAttribute("role", isError ? "alert" : "status");
}

// After a failed load: the file is the problem, or the server is gone, and then the image is loaded again
// (with the rest of the stack) once it is back.
async function reportLoadFailure(pane, error, imageId) {
  // The corners move to the failed image at once; cine or the keys may have moved on by the time the server
  // has answered, and then the failure is not this image's to show.
  pane.update();
  const reachable = await isServerReachable();
  if (pane.viewport.getCurrentImageId() !== imageId) return;
  if (reachable) {
    pane.showFailure(error);
    return;
  }
  const series = pane.series;
  pane.showMessage(serverGoneText);
  await serverIsBack();
  if (pane.series !== series) return;
  await pane.restack();
  preloadSeries(pane, series);
}

// --- panes ---------------------------------------------------------------------------------------------------

function activePane() {
  return state.active;
}

function setActive(pane) {
  state.active = pane;
  for (const p of state.panes) p.element.classList.toggle("active", p === pane);
  syncControls();
  showProgress();
}

function makePane(index) {
  const element = $("viewport-" + (index + 1));
  const pane = new Pane(state.engine, "viewport-" + (index + 1), element, "Image viewport " + (index + 1));
  pane.onChange = (p) => {
    if (p === state.active) syncControls();
  };
  element.addEventListener("pointerdown", () => setActive(pane));
  // Until the tools have loaded, the primary button sets window/level here.
  followDrags(element, () => state.inputReady && !toolkit && primaryToolName() === "windowLevel" && pane.series, {
    onMove: (dx, dy) => {
      const now = pane.windowLevel();
      if (!now) return;
      const next = windowAfterDrag(now, dx, dy, pane.windowDragStep());
      pane.setWindowLevel(next.width, next.center);
    },
  });
  element.addEventListener("focus", () => setActive(pane));
  state.panes.push(pane);
  return pane;
}

// Shows a series in a pane (resolves once its first image is on screen; voi: a window to show it in instead of
// the stored one) and loads the rest of its stack in the background.
async function showSeries(pane, series, voi = null) {
  if (pane.preload) pane.preload.cancel();
  pane.preload = null;
  if (toolkit) toolkit.cine.stop(pane.canvasHost);
  await pane.show(series, 0, voi);
  markSeries();
  syncControls();
  preloadSeries(pane, series);
}

// Loads the images of the series a pane shows into the cache, in the background, showing the progress. When
// images fail with the server gone, the loading starts again once it is back (images already loaded come
// from the cache at once).
function preloadSeries(pane, series) {
  if (pane.preload) pane.preload.cancel();
  pane.preload = null;
  pane.progress = { done: 0, total: series.hasImages ? series.imageCount : 0, failed: 0 };
  if (pane === state.active) showProgress();
  // An object without images has nothing to load.
  if (!series.hasImages) return;
  let failureChecked = false;
  const preload = preloadStack(series.imageIds, (done, total, failed) => {
    if (pane.preload !== preload) return;
    if (failed && !failureChecked) {
      failureChecked = true;
      isServerReachable().then(async (reachable) => {
        if (reachable) return;
        await serverIsBack();
        if (pane.preload === preload && pane.series === series) preloadSeries(pane, series);
      });
    }
    pane.progress = { done, total, failed };
    if (pane === state.active) showProgress();
  });
  pane.preload = preload;
  // The rest finishes in the background; the stack is usable meanwhile.
  preload.done.then(() => stackLoaded(pane, series, preload));
}

// Once a stack is loaded: every header is known, so the instance order can use positions too.
async function stackLoaded(pane, series, preload) {
  if (pane.preload !== preload || pane.series !== series) return;
  document.body.dataset.stackLoaded = series.uid;
  if (performance.getEntriesByName("zuv-stack-loaded").length === 0) performance.mark("zuv-stack-loaded");
  if (series.refreshFromHeaders()) {
    await pane.restack();
    state.seriesPanel.refresh(series);
  }
}

// The background loading of the active viewport's stack.
function showProgress() {
  const { done, total, failed } = state.active?.progress || { done: 0, total: 0, failed: 0 };
  const progress = $("preload-progress");
  const label = $("preload-label");
  progress.max = Math.max(1, total);
  progress.value = done;
  if (total === 0) label.textContent = "";
  else if (done < total) label.textContent = "Loading images: " + done + " of " + total;
  else if (failed) label.textContent = (total - failed) + " of " + total + " images loaded; " + failed + " could not be loaded";
  else label.textContent = total === 1 ? "Image loaded" : "All " + total + " images loaded";
}

function markSeries() {
  const other = state.panes.find((p) => p !== state.active);
  state.seriesPanel.mark(state.active?.series?.uid, state.twoUp ? other?.series?.uid : null);
}

// --- controls that mirror the active viewport ---------------------------------------------------------------

function syncControls() {
  const pane = state.active;
  if (!pane || !pane.series) return;
  const { index, count } = pane.position();
  const slider = $("image-slider");
  slider.max = String(Math.max(1, count));
  slider.value = String(index + 1);
  slider.disabled = count < 2;
  slider.setAttribute("aria-valuetext", "Image " + (index + 1) + " of " + count);
  const entry = pane.currentEntry();
  const download = $("download");
  if (entry) {
    download.href = dicomURL(entry.sop);
    download.download = entry.sop + ".dcm";
    download.removeAttribute("aria-disabled");
  }
  const playing = toolkit ? toolkit.cine.isPlaying(pane.canvasHost) : false;
  const cineButton = document.querySelector('[data-action="cine"]');
  cineButton.textContent = playing ? "Stop" : "Play";
  cineButton.setAttribute("aria-pressed", playing ? "true" : "false");
  const { invert } = pane.viewport.getProperties();
  document.querySelector('[data-action="invert"]').setAttribute("aria-pressed", invert ? "true" : "false");
  showMeasurements();
  markSeries();
}

function showMeasurements() {
  const list = $("measurements");
  const pane = state.active;
  const lines = pane && pane.series && toolkit ? toolkit.measurementLines(pane.viewport) : [];
  list.replaceChildren(...lines.map((line) => el("li", line.text, { "data-kind": line.kind })));
  if (lines.length === 0) list.appendChild(el("li", "No measurements on this image", { class: "note" }));
}

// --- actions -------------------------------------------------------------------------------------------------

function withPane(fn) {
  return () => {
    const pane = activePane();
    if (pane && pane.series) return fn(pane, pane.viewport);
  };
}

function cineFramesPerSecond() {
  const input = $("cine-fps");
  const value = Math.max(1, Math.min(60, parseInt(input.value, 10) || 10));
  input.value = String(value);
  return value;
}

function changeFramesPerSecond(delta) {
  $("cine-fps").value = String(cineFramesPerSecond() + delta);
  const pane = activePane();
  if (pane && toolkit && toolkit.cine.isPlaying(pane.canvasHost)) toolkit.cine.play(pane.canvasHost, cineFramesPerSecond());
}

function selectSeriesBy(delta) {
  const pane = activePane();
  if (!pane || state.series.length === 0) return;
  const at = state.series.indexOf(pane.series);
  const next = state.series[Math.max(0, Math.min(state.series.length - 1, at + delta))];
  if (next && next !== pane.series) showSeries(pane, next);
}

async function toggleLayout() {
  state.twoUp = !state.twoUp;
  document.body.classList.toggle("two-up", state.twoUp);
  document.querySelector('[data-action="layout"]').setAttribute("aria-pressed", state.twoUp ? "true" : "false");
  $("viewport-2").hidden = !state.twoUp;
  state.engine.resize(true, true);
  if (state.twoUp) {
    if (state.panes.length < 2) {
      const pane = makePane(1);
      // Without the tools yet, loadToolkit() adds it to the group with the first.
      if (state.toolGroup) state.toolGroup.addViewport(pane.viewportId, renderingEngineId);
    }
    const second = state.panes[1];
    if (!second.series) {
      const first = state.panes[0].series;
      const other = state.series.find((s) => s !== first) || first;
      if (other) await showSeries(second, other);
    }
  } else if (state.active === state.panes[1]) {
    setActive(state.panes[0]);
  }
  markSeries();
}

const actions = {
  previous: withPane((pane) => pane.step(-1)),
  next: withPane((pane) => pane.step(1)),
  "page-up": withPane((pane) => pane.step(-10)),
  "page-down": withPane((pane) => pane.step(10)),
  first: withPane((pane) => pane.go(0)),
  last: withPane((pane) => pane.go(Number.MAX_SAFE_INTEGER)),
  "tool-windowLevel": () => selectPrimaryTool("windowLevel"),
  "tool-pan": () => selectPrimaryTool("pan"),
  "tool-zoom": () => selectPrimaryTool("zoom"),
  "tool-length": () => selectPrimaryTool("length"),
  "tool-angle": () => selectPrimaryTool("angle"),
  "tool-rectangle": () => selectPrimaryTool("rectangle"),
  ...Object.fromEntries(Object.entries(presets).map(([name, preset]) =>
    ["preset-" + name, withPane((pane) => pane.setWindowLevel(preset.width, preset.center))])),
  // Zoom is set as a ratio to the current zoom: the CPU and GPU viewports count zoom from different origins.
  fit: withPane((pane, viewport) => {
    const scale = pane.scale();
    const fit = pane.fitScale();
    viewport.setPan([0, 0]);
    if (scale && fit) viewport.setZoom(viewport.getZoom() * (fit / scale));
    viewport.render();
  }),
  "actual-size": withPane((pane, viewport) => {
    const scale = pane.scale();
    if (scale) viewport.setZoom(viewport.getZoom() / scale);
    viewport.render();
  }),
  invert: withPane((pane, viewport) => {
    viewport.setProperties({ invert: !viewport.getProperties().invert });
    viewport.render();
    syncControls();
  }),
  rotate: withPane((pane, viewport) => {
    const { rotation = 0 } = viewport.getViewPresentation();
    viewport.setViewPresentation({ rotation: (rotation + 90) % 360 });
    viewport.render();
  }),
  "flip-horizontal": withPane((pane, viewport) => {
    viewport.setCamera({ flipHorizontal: !viewport.getCamera().flipHorizontal });
    viewport.render();
  }),
  "flip-vertical": withPane((pane, viewport) => {
    viewport.setCamera({ flipVertical: !viewport.getCamera().flipVertical });
    viewport.render();
  }),
  reset: withPane((pane, viewport) => {
    viewport.resetProperties();
    viewport.resetCamera();
    viewport.setViewPresentation({ rotation: 0 });
    viewport.setCamera({ flipHorizontal: false, flipVertical: false });
    viewport.render();
    pane.update();
  }),
  cine: withPane(async (pane) => {
    const { cine } = await loadToolkit();
    if (cine.isPlaying(pane.canvasHost)) cine.stop(pane.canvasHost);
    else cine.play(pane.canvasHost, cineFramesPerSecond());
    syncControls();
  }),
  faster: () => changeFramesPerSecond(1),
  slower: () => changeFramesPerSecond(-1),
  layout: () => toggleLayout(),
  "other-viewport": () => {
    if (!state.twoUp) return;
    const other = state.panes.find((p) => p !== state.active);
    if (other) {
      setActive(other);
      other.element.focus();
    }
  },
  "next-series": () => selectSeriesBy(1),
  "previous-series": () => selectSeriesBy(-1),
  download: () => {
    const link = $("download");
    if (link.getAttribute("href")) link.click();
  },
  "clear-measurements": () => {
    if (!toolkit) return;
    toolkit.clearMeasurements(state.toolGroup);
    state.engine.render();
    showMeasurements();
  },
};

function onKey(event) {
  const action = actionForKey(event);
  if (!action) return;
  event.preventDefault();
  actions[action]();
}

// --- start ---------------------------------------------------------------------------------------------------

function wireControls() {
  for (const button of document.querySelectorAll("[data-action]")) {
    if (button.tagName === "A") continue;
    button.addEventListener("click", () => actions[button.dataset.action]());
  }
  $("image-slider").addEventListener("input", (event) => {
    const pane = activePane();
    if (pane && pane.series) pane.go(parseInt(event.target.value, 10) - 1);
  });
  $("cine-fps").addEventListener("change", () => changeFramesPerSecond(0));
  document.addEventListener("keydown", onKey);
  // The wheel steps through the stack: the tools do that once they have loaded, this until then.
  document.querySelector(".viewports").addEventListener("wheel", (event) => {
    if (toolkit || event.deltaY === 0) return;
    const pane = state.panes.find((p) => p.element.contains(event.target));
    if (!pane || !pane.series) return;
    event.preventDefault();
    pane.step(Math.sign(event.deltaY));
  }, { passive: false });
}

// Says in a viewport when its image cannot be loaded (or that the server is gone).
function watchLoadErrors() {
  core.eventTarget.addEventListener(core.Enums.Events.IMAGE_LOAD_ERROR, (event) => {
    const { imageId, error } = event.detail || {};
    for (const pane of state.panes) {
      if (pane.series && pane.viewport.getImageIds()[pane.viewport.getCurrentImageIdIndex()] === imageId) {
        reportLoadFailure(pane, error, imageId);
      }
    }
  });
}

// Reads a series' first header and image (series number and description, thumbnail), again once the server
// is back when it was gone. A file that cannot be read is reported when its series is shown.
async function readHeader(series) {
  for (;;) {
    const failure = await series.loadHeader().then(() => series.firstImageError, (error) => error);
    if (!failure || (await isServerReachable())) return;
    series.forgetHeader();
    await serverIsBack();
  }
}

// Applies what the user did before the viewer was ready (earlyInput.js), in order.
async function replay(input) {
  for (const { action, step, window: voi } of input) {
    if (action) await actions[action]();
    else if (step) await activePane()?.step(step);
    else if (voi) activePane()?.setWindowLevel(voi.width, voi.center);
  }
}

// Starts the viewer for a study. early holds what the page script already did: the study's requests
// (prefetch.js), the first files and image (firstImage.js) and the input kept meanwhile (earlyInput.js).
export async function start(study, early) {
  try {
    await run(study, early);
  } catch (error) {
    setStatus("The viewer failed: " + error.message, true);
  } finally {
    // A viewer that stopped early leaves the keys to the page.
    early?.input?.take();
  }
}

async function run(study, early) {
  if (!study) {
    setStatus("No study given. Open a study from the study list.", false);
    return;
  }
  $("tags-link").href = "tag.html?study=" + encodeURIComponent(study);
  let seriesList;
  try {
    // The page script's requests first; asked again while the server is gone.
    let answers = early.answers;
    const studyAnswers = () => {
      const pending = answers ?? prefetchStudy(study).answers;
      answers = null;
      return pending;
    };
    const [[seriesAnswer, instancesAnswer]] = await Promise.all([whenServerAnswers(studyAnswers),
      whenServerAnswers(() => initCornerstone({ cpu: true }))]);
    seriesList = seriesOfStudy(seriesAnswer, instancesAnswer);
  } catch (error) {
    setStatus("Could not load the study: " + error.message, true);
    return;
  }
  if (seriesList.length === 0) {
    setStatus("This study has no series in the store.", false);
    return;
  }
  state.engine = new core.RenderingEngine(renderingEngineId);
  state.seriesPanel = new SeriesPanel($("series-list"), (series) => {
    const pane = activePane();
    if (pane) showSeries(pane, series);
  });
  const first = makePane(0);
  // Timing marks for the benchmark: the first image painted (by the page script when it could), the first
  // image drawn by the viewport, and (in showSeries) the first stack fully loaded. The tools start loading
  // once the viewport has drawn.
  first.canvasHost.addEventListener(core.Enums.Events.IMAGE_RENDERED, () => {
    if (performance.getEntriesByName("zuv-first-image").length === 0) performance.mark("zuv-first-image");
    performance.mark("zuv-viewport-image");
    loadToolkit();
  }, { once: true });
  setActive(first);
  watchLoadErrors();

  // Series Number and Description come from each series' first header; the page script fetched those files.
  const files = (await early.files) ?? new Map();
  // A file the loader cannot read is reported when its series is shown.
  await Promise.all([...files].map(([sop, bytes]) => adoptFile(sop, bytes).catch(() => {})));
  await Promise.all(seriesList.map((series) => readHeader(series)));
  state.series = sortSeries(seriesList);
  state.seriesPanel.render(state.series);
  setStatus(state.series.length + " series", false);
  window.addEventListener("resize", () => state.engine.resize(true, true));
  // The first image opens in the window the user may already have dragged the page script's image to.
  const preview = await early.painted;
  const changed = preview && preview.series.uid === state.series[0].uid && preview.window !== preview.stored;
  await showSeries(first, state.series[0], changed ? preview.window : null);
  // From here on the page acts on input itself; what came before is applied now.
  const input = early.input ? early.input.take() : [];
  state.inputReady = true;
  wireControls();
  await replay(input);
  // Ready once the mouse tools work too (a first image that cannot be shown still leaves the page usable).
  await loadToolkit().catch(() => {}); // reported by loadToolkit
  document.body.dataset.ready = "true";
}
