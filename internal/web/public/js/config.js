// Settings page: reads and saves the push-notification settings. The default template texts
// live here rather than in the page, because the page is itself a template and would evaluate
// their actions.
'use strict';

const DEFAULT_ON_TEMPLATE = '{{.Name}} 任务执行成功，灯已开启';
const DEFAULT_OFF_TEMPLATE = '{{.Name}} 任务执行成功，灯已关闭';

const $ = (id) => document.getElementById(id);

// ---- theme ----------------------------------------------------------------------------------

function storedTheme() {
  const theme = localStorage.getItem('theme');
  return theme === 'light' || theme === 'dark' ? theme : 'dark';
}

function applyTheme(theme) {
  document.documentElement.setAttribute('data-theme', theme);
}

function toggleTheme() {
  const next = document.documentElement.getAttribute('data-theme') === 'light' ? 'dark' : 'light';
  applyTheme(next);
  localStorage.setItem('theme', next);
}

// ---- notices --------------------------------------------------------------------------------

const NOTICE_ICONS = {
  success: 'ri-check-line',
  error: 'ri-error-warning-line',
  warning: 'ri-alert-line',
  info: 'ri-information-line',
};

function icon(name) {
  const i = document.createElement('i');
  i.className = name;
  i.setAttribute('aria-hidden', 'true');
  return i;
}

function showNotification(message, type) {
  const kind = NOTICE_ICONS[type] ? type : 'info';
  const notice = document.createElement('div');
  notice.className = 'notification ' + kind;
  notice.setAttribute('role', kind === 'error' ? 'alert' : 'status');

  const text = document.createElement('span');
  text.className = 'notification-message';
  text.textContent = message;

  const close = document.createElement('button');
  close.type = 'button';
  close.className = 'notification-close';
  close.setAttribute('aria-label', '关闭');
  close.appendChild(icon('ri-close-line'));

  notice.append(icon(NOTICE_ICONS[kind] + ' notification-icon'), text, close);
  $('notifications').appendChild(notice);

  let closed = false;
  const dismiss = () => {
    if (closed) return;
    closed = true;
    notice.classList.remove('show');
    setTimeout(() => notice.remove(), 300);
  };
  close.addEventListener('click', dismiss);
  setTimeout(() => notice.classList.add('show'), 10);
  setTimeout(dismiss, 3000);
}

// ---- settings -------------------------------------------------------------------------------

function text(value) {
  return typeof value === 'string' ? value : '';
}

async function fetchConfig() {
  let data;
  try {
    const response = await fetch('/api/serverchan/config');
    data = response.ok ? await response.json() : undefined;
  } catch (e) {
    data = undefined;
  }
  if (!data || typeof data !== 'object') {
    showNotification('获取配置失败', 'error');
    return;
  }
  $('enabled').checked = data.enabled === true;
  $('sendKey').value = text(data.sendKey);
  $('onTemplate').value = text(data.onTemplate) || DEFAULT_ON_TEMPLATE;
  $('offTemplate').value = text(data.offTemplate) || DEFAULT_OFF_TEMPLATE;
}

async function saveConfig(event) {
  event.preventDefault();
  const body = {
    enabled: $('enabled').checked,
    sendKey: $('sendKey').value,
    onTemplate: $('onTemplate').value,
    offTemplate: $('offTemplate').value,
  };
  let ok = false;
  let reply;
  try {
    const response = await fetch('/api/serverchan/config', {
      method: 'POST',
      headers: {'Content-Type': 'application/json'},
      body: JSON.stringify(body),
    });
    ok = response.ok;
    reply = await response.json().catch(() => undefined);
  } catch (e) {
    ok = false;
  }
  if (!ok) {
    const error = reply && typeof reply === 'object' && reply.error ? String(reply.error) : '';
    showNotification('配置保存失败: ' + (error || '保存配置失败'), 'error');
    return;
  }
  showNotification('配置保存成功', 'success');
}

document.addEventListener('DOMContentLoaded', async () => {
  applyTheme(storedTheme());
  await fetchConfig();
  $('configForm').addEventListener('submit', saveConfig);
  $('themeToggle').addEventListener('click', toggleTheme);
});
