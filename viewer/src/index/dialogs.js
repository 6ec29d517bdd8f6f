// The dialogs of index.html: Edit patient and the confirmation before deleting a study. Both are modal <dialog>
// elements, so the rest of the page is inert and focus stays inside while they are open; Escape cancels. The
// caller puts the focus back where it belongs once the row has been updated.
import { apiRequest } from "../lib/api.js";
import { countText } from "../lib/dom.js";

// A modal dialog makes the page behind it inert, but Tab past its last control leaves the page for the
// browser's own controls: wrap round inside the dialog instead.
function keepFocusInside(dialog) {
  if (dialog.dataset.focusKept) return;
  dialog.dataset.focusKept = "yes";
  dialog.addEventListener("keydown", (event) => {
    if (event.key !== "Tab") return;
    const controls = [...dialog.querySelectorAll("input, button, a[href], select, textarea, [tabindex]")].filter(
      (node) => !node.disabled && node.tabIndex >= 0 && node.getClientRects().length > 0,
    );
    if (controls.length === 0) return;
    const first = controls[0];
    const last = controls[controls.length - 1];
    if (event.shiftKey && document.activeElement === first) {
      event.preventDefault();
      last.focus();
    } else if (!event.shiftKey && document.activeElement === last) {
      event.preventDefault();
      first.focus();
    }
  });
}

// Shows a modal dialog: its form's submission runs submit() (which closes the dialog when done), its Cancel
// button and Escape close it. Resolves to outcome() once it has closed.
function openModal(dialog, cancel, firstFocus, submit, outcome) {
  const form = dialog.querySelector("form");
  return new Promise((resolve) => {
    const onSubmit = (event) => {
      event.preventDefault();
      submit();
    };
    const onCancelClick = () => dialog.close("cancelled");
    const onClose = () => {
      form.removeEventListener("submit", onSubmit);
      cancel.removeEventListener("click", onCancelClick);
      dialog.removeEventListener("close", onClose);
      resolve(outcome());
    };
    form.addEventListener("submit", onSubmit);
    cancel.addEventListener("click", onCancelClick);
    dialog.addEventListener("close", onClose);
    keepFocusInside(dialog);
    dialog.showModal();
    firstFocus.focus();
  });
}

// The fields of the edit dialog: the JSON key, the route and where its errors go.
const editFields = [
  { key: "patientID", label: "A patient ID", route: "/api/studies/patient-id", input: "edit-patient-id", error: "edit-patient-id-error" },
  { key: "patientName", label: "A patient name", route: "/api/studies/patient-name", input: "edit-patient-name", error: "edit-patient-name-error" },
];

// What is wrong with a value before it is sent: "\" separates the values of a DICOM attribute, so it would
// split the one value into several; control characters have no place in either attribute.
function problemOf(field, value) {
  if (value.includes("\\")) return field.label + ' cannot contain "\\" (it separates DICOM values).';
  if (/[\u0000-\u001f\u007f]/.test(value)) return field.label + " cannot contain control characters.";
  return "";
}

// Opens the Edit patient dialog for a study. Changed fields are sent one after the other; each field shows the
// API's error next to it. Resolves to the study's changed values ({ patientID?, patientName? }) once the dialog
// closes, empty when nothing changed. onUnreachable() is called when the server cannot be reached.
export function editPatient(study, { onUnreachable } = {}) {
  const dialog = document.getElementById("edit-dialog");
  const cancel = document.getElementById("edit-cancel");
  const save = document.getElementById("edit-save");
  const general = document.getElementById("edit-error");
  document.getElementById("edit-study").textContent = "Study of " + (study.displayName || study.patientID || "an unnamed patient") + " (" + countText(study.instanceCount, "image", "images") + ")";
  const current = { patientID: study.patientID, patientName: study.patientName };
  for (const field of editFields) {
    const input = document.getElementById(field.input);
    input.value = current[field.key];
    input.removeAttribute("aria-invalid");
    document.getElementById(field.error).textContent = "";
  }
  general.textContent = "";

  const changed = {};
  const submit = async () => {
    general.textContent = "";
    save.disabled = true;
    let firstBad = null;
    for (const field of editFields) {
      const input = document.getElementById(field.input);
      const errorBox = document.getElementById(field.error);
      errorBox.textContent = "";
      input.removeAttribute("aria-invalid");
      const value = input.value;
      if (value === current[field.key]) continue;
      const problem = problemOf(field, value);
      if (problem) {
        errorBox.textContent = problem;
        input.setAttribute("aria-invalid", "true");
        firstBad = firstBad || input;
        continue;
      }
      try {
        const answer = await apiRequest("PATCH", field.route, { studyUID: study.uid, [field.key]: value });
        const result = answer.result || {};
        // The server trims the value: show what it stored.
        current[field.key] = typeof result[field.key] === "string" ? result[field.key] : value.trim();
        changed[field.key] = current[field.key];
        input.value = current[field.key];
      } catch (error) {
        if (error.unreachable) {
          general.textContent = "The server cannot be reached; nothing more was changed.";
          if (onUnreachable) onUnreachable();
        } else {
          errorBox.textContent = error.message;
          input.setAttribute("aria-invalid", "true");
        }
        firstBad = firstBad || input;
        if (error.unreachable) break;
      }
    }
    save.disabled = false;
    if (firstBad) firstBad.focus();
    else dialog.close("saved");
  };
  return openModal(dialog, cancel, document.getElementById("edit-patient-name"), submit, () => changed);
}

// Asks before deleting a study, naming the patient and the image count; on confirmation deletes it through the
// API. Resolves to the DeleteResult, or null when cancelled (or when the deletion failed: the error stays shown in
// the dialog until it is closed).
export function confirmDelete(study, { onUnreachable } = {}) {
  const dialog = document.getElementById("delete-dialog");
  const cancel = document.getElementById("delete-cancel");
  const confirm = document.getElementById("delete-confirm");
  const errorBox = document.getElementById("delete-error");
  const who = study.displayName || "an unnamed patient";
  const images = countText(study.instanceCount, "image", "images");
  document.getElementById("delete-question").textContent =
    "Delete the study of " + who + (study.patientID ? " (ID " + study.patientID + ")" : "") + " with " + images + "?";
  errorBox.textContent = "";
  confirm.disabled = false;

  let outcome = null;
  const submit = async () => {
    confirm.disabled = true;
    errorBox.textContent = "";
    try {
      const answer = await apiRequest("DELETE", "/api/studies?studyUID=" + encodeURIComponent(study.uid));
      outcome = answer.result || {};
      dialog.close("deleted");
    } catch (error) {
      errorBox.textContent = "The study was not deleted: " + error.message;
      if (error.unreachable && onUnreachable) onUnreachable();
      confirm.disabled = false;
      cancel.focus();
    }
  };
  // The safe choice has the focus.
  return openModal(dialog, cancel, cancel, submit, () => outcome);
}
