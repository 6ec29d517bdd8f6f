// viewer.html?study=UID: the image viewer. This small script starts the study's requests at once, paints the
// first image itself when it can (viewer/firstImage.js) and keeps what the user does meanwhile; then it loads
// the imaging code (viewer/app.js), which takes all of that over. The large script is evaluated only once the
// first image is on screen (or known to need the imaging code), so the two do not compete for the main thread.
// When the server is gone before the imaging code has arrived, the page waits for it (viewer/connection.js).
import { param } from "../lib/dom.js";
import { prefetchStudy } from "../viewer/prefetch.js";
import { showFirstImage } from "../viewer/firstImage.js";
import { keepEarlyInput } from "../viewer/earlyInput.js";
import { whenServerAnswers } from "../viewer/connection.js";

const study = param("study");
const early = study ? prefetchStudy(study) : null;
if (early) {
  const element = document.getElementById("viewport-1");
  Object.assign(early, showFirstImage(early.answers, element));
  early.input = keepEarlyInput(element, early.painted);
}
(early ? early.painted : Promise.resolve())
  .then(() => whenServerAnswers(() => import("../viewer/app.js")))
  .then((app) => app.start(study, early), (error) => {
    const status = document.getElementById("viewer-status");
    status.textContent = "The viewer could not be loaded: " + error.message;
    status.classList.add("error");
    status.setAttribute("role", "alert");
  });
