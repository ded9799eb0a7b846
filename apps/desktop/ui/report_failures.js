// Final reports the core could not write when a recording ended. The core says so in a
// "stopping" status event whose detail is "report_error: " and the failure. Nothing stores it, so
// the page keeps it while it lives and shows it where the report would be, until a report is
// written.
import { t } from './i18n.js';

const PREFIX = 'report_error: ';
const failures = new Map(); // recording id -> the failure's words

// Whether an engine event is the note of a failed report.
export function isReportFailure(event) {
  return Boolean(event) && event.type === 'status' && typeof event.detail === 'string'
    && event.detail.startsWith(PREFIX);
}

// Takes in an engine event: a failed report is kept, a final report written clears it.
export function takeReportEvent(event) {
  if (!event || typeof event.session_id !== 'string') return;
  if (isReportFailure(event)) failures.set(event.session_id, event.detail.slice(PREFIX.length));
  else if (event.type === 'report' && event.is_final) failures.delete(event.session_id);
}

// The words for a recording whose report could not be written; '' for any other.
export function reportFailureText(id) {
  const failure = failures.get(id);
  if (failure === undefined) return '';
  return t('The summary could not be written: {failure}. Choose Generate summary to try again.', { failure });
}
