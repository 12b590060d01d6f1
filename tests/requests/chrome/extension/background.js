// Talks to the native-messaging host over one port, as a page's extension does: "initialize",
// then a certificate listing, then reports both replies (or the error) to the test's receiver.
// settings.js, written by the test, defines HOST_NAME, REPORT_URL and LISTING (the request's keys).
importScripts('settings.js');

function request(action, keys) {
  const inner = Object.assign({action: action, transactionUUID: 'browser-' + action}, keys);
  return {task: btoa(JSON.stringify(inner))};
}

function report(result) {
  return fetch(REPORT_URL, {method: 'POST', body: JSON.stringify(result)});
}

function run() {
  const replies = [];
  const port = chrome.runtime.connectNative(HOST_NAME);
  const pending = [request('initialize', {}), request('listSignerCertificatesAsJSON', LISTING)];
  port.onMessage.addListener((reply) => {
    replies.push(reply);
    if (replies.length === pending.length) {
      port.disconnect();
      report({replies: replies});
    } else {
      port.postMessage(pending[replies.length]);
    }
  });
  port.onDisconnect.addListener(() => {
    if (replies.length < pending.length) {
      const error = chrome.runtime.lastError ? chrome.runtime.lastError.message : 'disconnected';
      report({replies: replies, error: error});
    }
  });
  port.postMessage(pending[0]);
}

run();
