// viewer.html?study=UID: the image viewer. This small script starts the study's requests at once and then
// loads the imaging code (viewer/app.js), which takes them over, so the network and the parsing of the large
// script overlap.
import { param } from "../lib/dom.js";
import { prefetchStudy } from "../viewer/prefetch.js";

const study = param("study");
const early = study ? prefetchStudy(study) : null;
import("../viewer/app.js").then((app) => app.start(study, early), () => {
  const status = document.getElementById("viewer-status");
  status.textContent = "The viewer could not be loaded: the server cannot be reached. Reload this page when Zuvarin runs.";
  status.classList.add("error");
  status.setAttribute("role", "alert");
});
