// The first requests of the viewer, made by the small page script before the large imaging code has loaded:
// the study's series and instances. The imaging code takes the answers over when it starts.
import { apiGet } from "../lib/api.js";

// Starts the requests; returns { answers: Promise<[series answer, instances answer]> }.
export function prefetchStudy(studyUID) {
  const query = "?studyUID=" + encodeURIComponent(studyUID);
  const answers = Promise.all([apiGet("/api/series" + query), apiGet("/api/instances" + query)]);
  answers.catch(() => {}); // reported by the imaging code when it takes the answers over
  return { answers };
}
