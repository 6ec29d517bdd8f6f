// A banner across the top of a page saying the server cannot be reached, with a Retry button. Self-contained:
// it builds its own element (class "banner", styled in style.css) the first time it is shown.

let banner = null;
let retryHandler = null;

function build() {
  const node = document.createElement("div");
  node.className = "banner";
  node.setAttribute("role", "alert");
  node.hidden = true;
  const text = document.createElement("p");
  text.className = "banner-text";
  const retry = document.createElement("button");
  retry.type = "button";
  retry.textContent = "Retry";
  retry.addEventListener("click", async () => {
    if (!retryHandler) return;
    retry.disabled = true;
    text.textContent = "Trying to reach the server…";
    try {
      await retryHandler();
    } finally {
      retry.disabled = false;
    }
  });
  node.append(text, retry);
  document.body.prepend(node);
  return node;
}

// Shows the banner; retry (async) runs when the user presses Retry and is expected to hide the banner on
// success (hideUnreachableBanner) or show it again on failure.
export function showUnreachableBanner(retry, message) {
  if (!banner) banner = build();
  retryHandler = retry;
  banner.querySelector(".banner-text").textContent =
    message || "The server cannot be reached. Check that Zuvarin is running, then retry.";
  banner.hidden = false;
}

// Hides the banner when it is shown.
export function hideUnreachableBanner() {
  if (banner) banner.hidden = true;
}

// Whether the banner is showing.
export function unreachableBannerShown() {
  return Boolean(banner && !banner.hidden);
}
