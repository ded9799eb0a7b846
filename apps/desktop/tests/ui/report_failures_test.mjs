// Failed final reports as the page keeps them: the words of the core's note, for that recording
// only, until a final report is written.
import { test } from 'node:test';
import assert from 'node:assert/strict';

const { isReportFailure, reportFailureText, takeReportEvent } =
  await import('../../ui/report_failures.js');

const TIMED_OUT = 'POST http://127.0.0.1:9/v1/chat/completions: timed out '
  + '(Operation timed out after 2000 milliseconds with 0 bytes received)';

test('a failed report is shown in words until a final report is written', () => {
  takeReportEvent({
    type: 'status', session_id: 'r1', status: 'stopping', detail: `report_error: ${TIMED_OUT}`,
  });
  assert.equal(reportFailureText('r1'),
    `The summary could not be written: ${TIMED_OUT}. Choose Generate summary to try again.`);
  assert.equal(reportFailureText('r2'), '');
  // The end of the recording and a live report leave it.
  takeReportEvent({ type: 'status', session_id: 'r1', status: 'stopped', detail: 'user' });
  takeReportEvent({ type: 'report', session_id: 'r1', is_final: false });
  takeReportEvent({ type: 'report', session_id: 'r2', is_final: true });
  assert.notEqual(reportFailureText('r1'), '');
  takeReportEvent({ type: 'report', session_id: 'r1', is_final: true });
  assert.equal(reportFailureText('r1'), '');
});

test('only the notes of a failed report count', () => {
  const cases = [
    [{ type: 'status', session_id: 'r', status: 'stopping', detail: 'report_error: x' }, true],
    [{ type: 'status', session_id: 'r', status: 'processing', detail: 'model_error: x' }, false],
    [{ type: 'status', session_id: 'r', status: 'capturing', detail: 'asr_unavailable: x' }, false],
    [{ type: 'status', session_id: 'r', status: 'stopped', detail: null }, false],
    [{ type: 'report', session_id: 'r', is_final: true }, false],
    [null, false],
  ];
  for (const [event, expected] of cases) {
    assert.equal(isReportFailure(event), expected, JSON.stringify(event));
    takeReportEvent(event);
    assert.equal(reportFailureText('r') !== '', expected, JSON.stringify(event));
    takeReportEvent({ type: 'report', session_id: 'r', is_final: true });
  }
});
