// Main page: the user card, the LED switch with its state poll, and the timed tasks with their
// editor. Everything that comes from the server or the user is put in as text, never as mark-up.
'use strict';

const POLL_INTERVAL_MS = 2000;
const RETRY_DELAY_MS = 2000;
const SLOW_POLL_INTERVAL_MS = 5000;

const state = {
  currentUser: {},
  detail: {},
  ledOn: false,
  tasks: [],
  editingTaskId: null,
  pollTimer: null,
  retryTimer: null,
};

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

// ---- requests -------------------------------------------------------------------------------

// Resolves to the parsed JSON body, or undefined when there is none or it is not JSON.
async function readJson(response) {
  try {
    return await response.json();
  } catch (e) {
    return undefined;
  }
}

function errorText(body) {
  return body && typeof body === 'object' && body.error ? String(body.error) : '';
}

async function sendJson(method, url, body) {
  const init = {method};
  if (body !== undefined) {
    init.headers = {'Content-Type': 'application/json'};
    init.body = JSON.stringify(body);
  }
  try {
    const response = await fetch(url, init);
    return {ok: response.ok, body: await readJson(response)};
  } catch (e) {
    return {ok: false, body: undefined};
  }
}

// ---- user card ------------------------------------------------------------------------------

const ROLE_NAMES = {1: '管理员', 2: '超级管理员'};

async function fetchUserInfo() {
  let data;
  try {
    const response = await fetch('/userinfo');
    data = response.ok ? await response.json() : undefined;
  } catch (e) {
    data = undefined;
  }
  if (!data || typeof data !== 'object' || Array.isArray(data)) {
    showNotification('获取用户信息失败', 'error');
    return;
  }
  const isRecord = (v) => v && typeof v === 'object' && !Array.isArray(v);
  state.currentUser = isRecord(data.CurrentUserInfo) ? data.CurrentUserInfo : {};
  state.detail = isRecord(data.Detail) ? data.Detail : {};
  renderUserCard();
}

function renderUserCard() {
  const detail = state.detail;
  const user = state.currentUser;

  const avatar = $('userAvatar');
  avatar.replaceChildren();
  if (detail.avatar) {
    const img = document.createElement('img');
    img.src = String(detail.avatar);
    img.alt = '用户头像';
    avatar.appendChild(img);
  } else {
    avatar.appendChild(icon('ri-user-3-line'));
  }

  let name;
  if (detail.nickname) {
    name = String(detail.nickname) + (detail.uid ? ' (' + String(detail.uid) + ')' : '');
  } else if (detail.uid) {
    name = String(detail.uid);
  } else {
    name = '没名字的小Vesmor';
  }
  $('userName').textContent = '您好！ ' + name;

  const role = $('userRole');
  if (detail.role) {
    role.textContent = '角色: ' + (ROLE_NAMES[detail.role] || '普通用户');
    role.hidden = false;
  } else {
    role.hidden = true;
  }

  const deviceId = user.DeviceID ? String(user.DeviceID) : '';
  const version = user.DeviceVersion ? String(user.DeviceVersion) : '';
  $('deviceInfo').hidden = !deviceId && !version;
  $('deviceId').textContent = '设备ID: ' + deviceId;
  $('deviceId').hidden = !deviceId;
  $('deviceVersion').textContent = '版本: ' + version;
  $('deviceVersion').hidden = !version;
}

// ---- LED ------------------------------------------------------------------------------------

function showLedState(on) {
  const led = $('ledSwitch');
  led.checked = on;
  led.disabled = false;
  $('ledStatus').textContent = on ? '已开启' : '已关闭';
  document.body.classList.toggle('led-on', on);
}

function showLedUnknown() {
  const led = $('ledSwitch');
  led.checked = false;
  led.disabled = true;
  $('ledStatus').textContent = '状态未知';
  document.body.classList.remove('led-on');
}

// Returns whether the state could be read. A failure outside a retry schedules one retry,
// unless one is already waiting, so that a long outage does not stack retries.
async function fetchLedStatus(isRetry) {
  let data;
  try {
    const response = await fetch('/api/led-status');
    data = response.ok ? await response.json() : undefined;
  } catch (e) {
    data = undefined;
  }
  if (data && typeof data.status === 'boolean') {
    state.ledOn = data.status;
    showLedState(state.ledOn);
    return true;
  }
  showLedUnknown();
  showNotification('无法获取LED状态', 'error');
  if (!isRetry && state.retryTimer === null) {
    state.retryTimer = setTimeout(retryLedStatus, RETRY_DELAY_MS);
  }
  return false;
}

async function retryLedStatus() {
  stopPolling();
  const ok = await fetchLedStatus(true);
  state.retryTimer = null;
  startPolling(ok ? POLL_INTERVAL_MS : SLOW_POLL_INTERVAL_MS);
}

function startPolling(interval) {
  stopPolling();
  state.pollTimer = setInterval(() => fetchLedStatus(false), interval || POLL_INTERVAL_MS);
}

function stopPolling() {
  if (state.pollTimer !== null) {
    clearInterval(state.pollTimer);
    state.pollTimer = null;
  }
}

async function toggleLed() {
  const next = !state.ledOn;
  const led = $('ledSwitch');
  led.disabled = true;
  $('ledStatus').textContent = '更新中...';
  let ok = false;
  try {
    const response = await fetch('/ledcontrol?turn=' + (next ? 'on' : 'off'));
    ok = response.ok;
  } catch (e) {
    ok = false;
  }
  if (ok) {
    state.ledOn = next;
    showLedState(next);
    showNotification(next ? '灯已开启' : '灯已关闭', 'success');
  } else {
    showLedState(state.ledOn);
    showNotification('操作失败', 'error');
  }
}

// ---- tasks ----------------------------------------------------------------------------------

const OPERATIONS = {
  on: {text: '开灯', icon: 'ri-lightbulb-flash-line'},
  off: {text: '关灯', icon: 'ri-lightbulb-line'},
  shutdown: {text: '关机', icon: 'ri-shut-down-fill'},
  reboot: {text: '重启', icon: 'ri-restart-fill'},
};
const UNKNOWN_OPERATION = {text: '未知', icon: 'ri-question-mark'};
const DAY_NAMES = ['周日', '周一', '周二', '周三', '周四', '周五', '周六'];

function twoDigits(n) {
  return String(Number(n) || 0).padStart(2, '0');
}

function repeatText(days) {
  if (!Array.isArray(days) || days.length === 0) return '无重复';
  if (days.length === 7) return '每天';
  if (days.length === 5 && [1, 2, 3, 4, 5].every((d) => days.includes(d))) return '工作日';
  return days.map((d) => DAY_NAMES[d] !== undefined ? DAY_NAMES[d] : String(d)).join(', ');
}

async function fetchSchedules() {
  let data;
  try {
    const response = await fetch('/api/schedules');
    data = response.ok ? await response.json() : undefined;
  } catch (e) {
    data = undefined;
  }
  if (data === undefined) {
    showNotification('获取定时任务失败', 'error');
    return;
  }
  state.tasks = Array.isArray(data) ? data : [];
  renderTasks();
}

function metaItem(iconName, text, title) {
  const item = document.createElement('span');
  item.className = 'task-meta-item';
  if (title) item.title = title;
  const label = document.createElement('span');
  label.textContent = text;
  item.append(icon(iconName), label);
  return item;
}

function taskButton(label, iconName, className, onClick) {
  const button = document.createElement('button');
  button.type = 'button';
  button.className = 'icon-button small ' + className;
  button.setAttribute('aria-label', label);
  button.title = label;
  button.appendChild(icon(iconName));
  button.addEventListener('click', onClick);
  return button;
}

function renderTask(task) {
  const item = document.createElement('div');
  item.className = 'task-item' + (task.enabled ? '' : ' disabled');

  const head = document.createElement('div');
  head.className = 'task-head';
  const name = document.createElement('h3');
  name.className = 'task-name';
  name.textContent = task.name == null ? '' : String(task.name);
  const actions = document.createElement('div');
  actions.className = 'task-actions';
  actions.append(
      taskButton('编辑任务', 'ri-edit-line', 'edit', () => openEditor(task)),
      taskButton('删除任务', 'ri-delete-bin-line', 'danger', () => deleteTask(task)));
  head.append(name, actions);

  const op = OPERATIONS[task.operation] || UNKNOWN_OPERATION;
  const meta = document.createElement('div');
  meta.className = 'task-meta';
  const notify = metaItem(
      'ri-notification-line', task.notifyViaServerChan === true ? '已启用通知' : '未启用通知',
      'Server酱通知');
  notify.classList.add('notify');
  if (task.notifyViaServerChan === true) notify.classList.add('active');
  meta.append(
      metaItem('ri-time-line', twoDigits(task.hour) + ':' + twoDigits(task.minute)),
      metaItem(op.icon, op.text),
      metaItem('ri-repeat-line', repeatText(task.repeatDays)),
      metaItem('ri-user-line', task.creatorId ? String(task.creatorId) : '未知', '创建者'),
      notify);

  const foot = document.createElement('label');
  foot.className = 'switch task-switch';
  const toggle = document.createElement('input');
  toggle.type = 'checkbox';
  toggle.checked = task.enabled === true;
  toggle.setAttribute('aria-label', '启用任务');
  toggle.addEventListener('change', () => toggleTask(task, toggle));
  const slider = document.createElement('span');
  slider.className = 'slider';
  foot.append(toggle, slider);

  const body = document.createElement('div');
  body.className = 'task-body';
  body.append(meta, foot);

  item.append(head, body);
  return item;
}

function renderTasks() {
  const list = $('taskList');
  const empty = $('emptyState');
  list.replaceChildren(empty);
  empty.hidden = state.tasks.length > 0;
  for (const task of state.tasks) list.appendChild(renderTask(task));
}

// The eight keys the API reads; the enable switch sends them too, so that turning a task on or
// off keeps every other setting as it is.
function taskBody(task, overrides) {
  return Object.assign({
    name: task.name == null ? '' : task.name,
    hour: task.hour || 0,
    minute: task.minute || 0,
    repeatDays: Array.isArray(task.repeatDays) ? task.repeatDays : [],
    allowEdit: task.allowEdit === true,
    enabled: task.enabled === true,
    notifyViaServerChan: task.notifyViaServerChan === true,
    operation: task.operation || 'on',
  }, overrides);
}

async function toggleTask(task, toggle) {
  const enabled = !(task.enabled === true);
  toggle.disabled = true;
  const result = await sendJson('PUT', '/api/schedules/' + encodeURIComponent(task.id),
                                taskBody(task, {enabled}));
  toggle.disabled = false;
  if (!result.ok) {
    toggle.checked = task.enabled === true;
    showNotification('更新任务状态失败: ' + (errorText(result.body) || '更新任务状态失败'), 'error');
    return;
  }
  await fetchSchedules();
  showNotification('任务已' + (enabled ? '启用' : '禁用'), 'success');
}

async function deleteTask(task) {
  if (!confirm('确定要删除这个任务吗？')) return;
  const result = await sendJson('DELETE', '/api/schedules/' + encodeURIComponent(task.id));
  if (!result.ok) {
    showNotification('删除任务失败: ' + (errorText(result.body) || '删除任务失败'), 'error');
    return;
  }
  await fetchSchedules();
  showNotification('任务已删除', 'success');
}

// ---- editor ---------------------------------------------------------------------------------

function dayChips() {
  return Array.from(document.querySelectorAll('#dayChips .day-chip'));
}

function openEditor(task) {
  const form = $('taskForm');
  form.reset();
  $('taskEnabled').checked = true;
  $('allowEdit').checked = false;
  $('notifyServerChan').checked = false;
  dayChips().forEach((chip) => chip.classList.remove('selected'));
  if (task) {
    $('modalTitle').textContent = '编辑定时任务';
    state.editingTaskId = task.id;
    $('taskName').value = task.name == null ? '' : String(task.name);
    $('taskTime').value = twoDigits(task.hour) + ':' + twoDigits(task.minute);
    $('taskOperation').value = OPERATIONS[task.operation] ? task.operation : 'on';
    $('allowEdit').checked = task.allowEdit === true;
    $('taskEnabled').checked = task.enabled === true;
    $('notifyServerChan').checked = task.notifyViaServerChan === true;
    const days = Array.isArray(task.repeatDays) ? task.repeatDays : [];
    dayChips().forEach((chip) => {
      chip.classList.toggle('selected', days.includes(Number(chip.dataset.day)));
    });
  } else {
    $('modalTitle').textContent = '添加定时任务';
    state.editingTaskId = null;
    $('taskTime').value = '22:00';
    $('taskOperation').value = 'on';
  }
  dayChips().forEach((chip) => chip.setAttribute('aria-pressed', chip.classList.contains('selected')));
  $('taskModal').hidden = false;
  requestAnimationFrame(() => $('taskModal').classList.add('open'));
  $('taskName').focus();
}

function closeEditor() {
  const modal = $('taskModal');
  modal.classList.remove('open');
  modal.hidden = true;
}

async function saveTask(event) {
  event.preventDefault();
  const [hour, minute] = $('taskTime').value.split(':').map((part) => parseInt(part, 10) || 0);
  const body = {
    name: $('taskName').value,
    hour,
    minute,
    repeatDays: dayChips()
                    .filter((chip) => chip.classList.contains('selected'))
                    .map((chip) => Number(chip.dataset.day)),
    allowEdit: $('allowEdit').checked,
    enabled: $('taskEnabled').checked,
    notifyViaServerChan: $('notifyServerChan').checked,
    operation: $('taskOperation').value,
  };
  const editing = state.editingTaskId !== null;
  const result = editing ?
      await sendJson('PUT', '/api/schedules/' + encodeURIComponent(state.editingTaskId), body) :
      await sendJson('POST', '/api/schedules', body);
  if (!result.ok) {
    const fallback = editing ? '更新任务失败' : '创建任务失败';
    showNotification('保存任务失败: ' + (errorText(result.body) || fallback), 'error');
    return;
  }
  closeEditor();
  await fetchSchedules();
  showNotification(editing ? '任务已更新' : '任务已创建', 'success');
}

// ---- logout ---------------------------------------------------------------------------------

function logout() {
  if (!confirm('确定要退出登录吗？')) return;
  const button = $('logoutBtn');
  const label = document.createElement('span');
  label.textContent = '退出中...';
  button.replaceChildren(icon('ri-loader-4-line spin'), label);
  button.disabled = true;
  window.location.href = '/logout';
}

// ---- start ----------------------------------------------------------------------------------

function attachHandlers() {
  $('ledSwitch').addEventListener('change', toggleLed);
  $('addTaskBtn').addEventListener('click', () => openEditor(null));
  $('modalClose').addEventListener('click', closeEditor);
  $('cancelBtn').addEventListener('click', closeEditor);
  $('taskModal').addEventListener('click', (event) => {
    if (event.target === $('taskModal')) closeEditor();
  });
  $('taskForm').addEventListener('submit', saveTask);
  dayChips().forEach((chip) => chip.addEventListener('click', () => {
    chip.classList.toggle('selected');
    chip.setAttribute('aria-pressed', chip.classList.contains('selected'));
  }));
  document.addEventListener('keydown', (event) => {
    if (event.key === 'Escape' && !$('taskModal').hidden) closeEditor();
  });
  document.addEventListener('visibilitychange', () => {
    if (document.hidden) {
      stopPolling();
      return;
    }
    fetchLedStatus(false);
    fetchSchedules();
    if (state.pollTimer === null) startPolling(POLL_INTERVAL_MS);
  });
  $('themeToggle').addEventListener('click', toggleTheme);
  $('logoutBtn').addEventListener('click', logout);
}

document.addEventListener('DOMContentLoaded', async () => {
  applyTheme(storedTheme());
  await fetchUserInfo();
  await fetchLedStatus(false);
  startPolling(POLL_INTERVAL_MS);
  await fetchSchedules();
  attachHandlers();
});
