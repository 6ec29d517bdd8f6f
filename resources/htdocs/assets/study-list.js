// The plain study list (/studyList): a click anywhere on a study's row opens it in the viewer in a new
// tab, as its "Open" link does. A click on the link itself is left to the link.
document.addEventListener("click", (event) => {
  if (!(event.target instanceof Element) || event.target.closest("a")) return;
  const row = event.target.closest("tr[data-href]");
  if (row) window.open(row.dataset.href, "_blank", "noopener");
});
