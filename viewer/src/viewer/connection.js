// The viewer without its server: whatever needs the server and finds it gone waits here. The red banner with
// Retry shows while it is gone; the server is asked again every few seconds (and at once on Retry), and every
// waiter carries on when it answers, so the viewer recovers without a reload. No imaging code: the page
// script uses it too.
import { hideUnreachableBanner, showUnreachableBanner } from "../lib/banner.js";
import { isServerReachable } from "./reachability.js";

export const serverGoneText =
  "The server cannot be reached. Check that Zuvarin is running: the viewer carries on as soon as it answers.";

// How long to wait between two tries while the server is gone.
const retryMilliseconds = 2000;

let back = null;

// Resolves once the server answers again (at once when it does now), with the banner shown meanwhile. Every
// caller shares the same wait.
export function serverIsBack() {
  if (!back) {
    back = new Promise((resolve) => {
      let timer = null;
      const tryNow = async () => {
        clearTimeout(timer);
        if (await isServerReachable()) {
          hideUnreachableBanner();
          back = null;
          resolve();
        } else {
          showUnreachableBanner(tryNow, serverGoneText);
          timer = setTimeout(tryNow, retryMilliseconds);
        }
      };
      tryNow();
    });
  }
  return back;
}

// Runs task() until it succeeds or fails with the server answering: a failure while the server is gone is
// tried again once it is back. Resolves to the task's value; rejects with a failure that is not the server's
// absence.
export async function whenServerAnswers(task) {
  for (;;) {
    try {
      return await task();
    } catch (error) {
      if (await isServerReachable()) throw error;
      await serverIsBack();
    }
  }
}
