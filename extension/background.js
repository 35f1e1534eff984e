// Kesto companion: hands links to the Kesto application through its
// native-messaging host, and answers the application's requests for fresh
// links of downloads whose link expired.
'use strict';

const HOST = 'com.quenmarsol.kesto';
const MENU_ID = 'kesto-add-link';
const POLL_ALARM = 'kesto-poll';
// Chromium does not fire alarms more often than every 30 seconds.
const POLL_MINUTES = 1;

// One message to the host; resolves with its reply, or with
// {ok: false, error} when the host cannot be reached.
function sendToHost(message) {
  return new Promise((resolve) => {
    try {
      chrome.runtime.sendNativeMessage(HOST, message, (reply) => {
        const failure = chrome.runtime.lastError;
        if (failure || reply === undefined) {
          resolve({ ok: false, error: failure ? failure.message : 'no reply' });
        } else {
          resolve(reply);
        }
      });
    } catch (e) {
      resolve({ ok: false, error: String(e) });
    }
  });
}

function ping() {
  return sendToHost({ type: 'ping' });
}

// links: [{url, pageUrl?, fileName?, headers?, kind?}]
function addLinks(links) {
  const items = links.filter((l) => l && typeof l.url === 'string' && l.url !== '');
  if (items.length === 0) return Promise.resolve({ ok: false, error: 'no items' });
  return sendToHost({ type: 'add', items });
}

async function pendingRefreshes() {
  const stored = await chrome.storage.session.get('refresh');
  return stored.refresh || [];
}

async function savePendingRefreshes(list) {
  await chrome.storage.session.set({ refresh: list });
}

// Takes the application's tasks. A "refresh" task names the page where a
// fresh link of an expired download can be had: the page is opened in the
// background, and the next browser download of that file name is handed
// back as the fresh link instead of being downloaded by the browser.
async function poll() {
  const reply = await sendToHost({ type: 'poll' });
  if (!reply || reply.ok !== true || !Array.isArray(reply.tasks)) return reply;
  const pending = await pendingRefreshes();
  for (const task of reply.tasks) {
    if (!task || task.type !== 'refresh' || typeof task.pageUrl !== 'string') continue;
    pending.push({ id: task.id, fileName: task.fileName, pageUrl: task.pageUrl });
    if (/^https?:/i.test(task.pageUrl)) {
      chrome.tabs.create({ url: task.pageUrl, active: false });
    }
  }
  await savePendingRefreshes(pending);
  return reply;
}

function baseName(path) {
  const parts = String(path || '').split(/[\\/]/);
  return parts[parts.length - 1];
}

async function offerAsRefresh(item, suggestedName) {
  const pending = await pendingRefreshes();
  const index = pending.findIndex((p) => p.fileName && p.fileName === suggestedName);
  if (index < 0) return false;
  const [match] = pending.splice(index, 1);
  await savePendingRefreshes(pending);
  const link = { url: item.finalUrl || item.url };
  if (item.referrer) link.pageUrl = item.referrer;
  const reply = await sendToHost({ type: 'refreshed', id: match.id, link });
  if (reply && reply.ok === true) chrome.downloads.cancel(item.id);
  return true;
}

function installMenu() {
  chrome.contextMenus.removeAll(() => {
    chrome.contextMenus.create({
      id: MENU_ID,
      title: chrome.i18n.getMessage('menuTitle') || 'Download with Mirelund',
      contexts: ['link'],
    });
  });
  chrome.alarms.create(POLL_ALARM, { periodInMinutes: POLL_MINUTES });
}

chrome.runtime.onInstalled.addListener(installMenu);
chrome.runtime.onStartup.addListener(installMenu);

chrome.contextMenus.onClicked.addListener((info, tab) => {
  if (info.menuItemId !== MENU_ID || !info.linkUrl) return;
  const link = { url: info.linkUrl };
  const page = info.pageUrl || (tab && tab.url);
  if (page) link.pageUrl = page;
  addLinks([link]);
});

chrome.alarms.onAlarm.addListener((alarm) => {
  if (alarm.name === POLL_ALARM) poll();
});

chrome.downloads.onCreated.addListener((item) => {
  pendingRefreshes().then((pending) => {
    if (pending.length === 0) return;
    offerAsRefresh(item, baseName(item.filename) || baseName(new URL(item.url).pathname));
  });
});

// What other scripts of this extension (and its tests) may call.
self.kesto = { sendToHost, ping, addLinks, poll };
