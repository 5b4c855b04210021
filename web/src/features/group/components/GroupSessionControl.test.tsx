import { act, fireEvent, render, screen } from '@testing-library/react';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import type { GroupQueuePlan, Participant, TransportObject } from '../model/queue';
import type { GroupState } from '../model/session';
import { GROUP_LATENCY_KEY, readGroupOutputLatency, saveGroupOutputLatency } from '../model/start';
import { DEVICE_NAME_KEY, GroupSessionControl, defaultDeviceName, type GroupPanelModel } from './GroupSessionControl';

const base: GroupState = {
  status: 'disconnected',
  code: null,
  master: false,
  participants: [],
  ready: false,
  transport: null,
  problem: null,
  channels: { local: false, server: false },
  localAvailable: true,
  localAddresses: [],
  shareToken: null,
};
const person = (name: string, extra: Partial<Participant> = {}): Participant => ({
  id: name,
  name,
  master: false,
  ready: false,
  readyFor: null,
  connection: 'server',
  ...extra,
});

function mount(state: Partial<GroupState> = {}, props: { canReady?: boolean } = {}) {
  const group: GroupPanelModel = {
    state: { ...base, ...state },
    create: vi.fn(async () => {}),
    join: vi.fn(async () => true),
    leave: vi.fn(),
    setReady: vi.fn(),
    openShare: vi.fn(),
  };
  const view = render(
    <GroupSessionControl
      group={group}
      canReady={props.canReady}
      joinUrlBase="http://127.0.0.1:9/"
      outputLatencySettings={{ read: readGroupOutputLatency, save: saveGroupOutputLatency }}
    />,
  );
  fireEvent.click(screen.getByRole('button', { name: /Группа/ }));
  return { group, view };
}

beforeEach(() => localStorage.clear());

describe('the group panel before a group', () => {
  it('blocks a name of spaces and opens the name field; a long name is stored cut to 32', async () => {
    localStorage.setItem(DEVICE_NAME_KEY, '   ');
    const { group } = mount();
    fireEvent.click(screen.getByRole('button', { name: 'Создать группу' }));
    expect(screen.getByRole('alert').textContent).toBe('Введите название устройства.');
    const field = screen.getByPlaceholderText('Например, бас');
    expect(field.getAttribute('aria-invalid')).toBe('true');
    fireEvent.change(field, { target: { value: 'x'.repeat(40) } });
    expect(screen.queryByRole('alert')).toBeNull();
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Создать группу' })));
    expect(group.create).toHaveBeenCalledWith('x'.repeat(32), 'auto');
    expect(localStorage.getItem(DEVICE_NAME_KEY)).toBe('x'.repeat(32));
  });

  it('formats the code as typed and joins only with six digits, by address for the LAN method', async () => {
    const { group } = mount();
    fireEvent.click(screen.getByRole('button', { name: 'Присоединиться' }));
    const field = screen.getByPlaceholderText('000 000') as HTMLInputElement;
    const connect = screen.getByRole('button', { name: 'Подключиться' }) as HTMLButtonElement;
    fireEvent.change(field, { target: { value: '12a345' } });
    expect([field.value, connect.disabled]).toEqual(['123 45', true]);
    fireEvent.change(field, { target: { value: '12a3456' } });
    expect([field.value, connect.disabled]).toEqual(['123 456', false]);
    fireEvent.click(screen.getByRole('button', { name: 'Локальная сеть' }));
    fireEvent.change(screen.getByPlaceholderText('192.168.1.10:12345'), { target: { value: '10.0.0.2:4000' } });
    await act(async () => fireEvent.click(connect));
    expect(group.join).toHaveBeenCalledWith('123456', 'Компьютер', '10.0.0.2:4000', 'wifi');
  });

  it('stores the latency clamped and shows the stored value', () => {
    mount();
    const field = screen.getByRole('spinbutton') as HTMLInputElement;
    fireEvent.change(field, { target: { value: '2500' } });
    expect(field.value).toBe('2000');
    expect(localStorage.getItem(GROUP_LATENCY_KEY)).toBe('2000');
  });

  it.each<[string | undefined, string]>([
    [undefined, 'Устройство'],
    ['Mozilla/5.0 (iPad; CPU OS 17_0)', 'Планшет'],
    ['Mozilla/5.0 (Linux; Android 14) Mobile', 'Телефон'],
    ['Mozilla/5.0 (X11; Linux x86_64)', 'Компьютер'],
  ])('the default name for %s is %s', (agent, name) => {
    expect(defaultDeviceName('ru', agent ?? '')).toBe(name);
  });
});

describe('the group panel in a group', () => {
  const master = person('Ведущий <b>бас</b>', { id: 'm', master: true, connection: 'both' });

  it('shows the QR code and the link only with the internet room; a LAN-only master sees code and addresses', async () => {
    mount({
      status: 'connected',
      master: true,
      code: '123456',
      channels: { local: true, server: false },
      localAddresses: ['10.0.0.1:7000'],
    });
    expect(screen.getByText('123 456')).toBeTruthy();
    expect(screen.getByText('10.0.0.1:7000')).toBeTruthy();
    expect(screen.queryByRole('button', { name: 'Скопировать ссылку' })).toBeNull();
    expect(screen.getByRole('button', { name: 'Подключить через интернет' })).toBeTruthy();
  });

  it('draws the join link as a QR code and copies it', async () => {
    const writeText = vi.fn(async () => {});
    Object.assign(navigator, { clipboard: { writeText } });
    mount({ status: 'connected', master: true, code: '123456', channels: { local: true, server: true } });
    const image = (await screen.findByRole('img', { name: 'Присоединиться к группе' })) as HTMLImageElement;
    expect(image.src).toMatch(/^data:image\/png;base64,/);
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Скопировать ссылку' })));
    expect(writeText).toHaveBeenCalledWith('http://127.0.0.1:9/?group=123456');
    expect(screen.getByRole('button', { name: 'Ссылка скопирована' })).toBeTruthy();
  });

  it('lists every member with state and channel, names as text', () => {
    mount({
      status: 'connected',
      code: '123456',
      channels: { local: true, server: true },
      participants: [
        master,
        person('Клавиши', { connection: 'local', ready: true }),
        person('Гитара', { connected: false }),
        person('Барабаны'),
      ],
    });
    const lines = screen.getAllByRole('listitem').map((li) => li.textContent);
    expect(lines).toEqual([
      'Ведущий <b>бас</b>ведущее — локально + интернет',
      'Клавишиготов — локально',
      'Гитарасвязь потеряна — интернет',
      'Барабаныне готов — интернет',
    ]);
    expect(screen.getByText('Ведущее устройство: Ведущий <b>бас</b>')).toBeTruthy();
  });

  const q = (autoAdvance: boolean): GroupQueuePlan => ({
    id: 'q',
    version: 1,
    autoAdvance,
    entries: [{ entryId: 'q:0', trackId: 'a', durationSeconds: 10, startSeconds: 0, rate: 1, breakAfterSec: 0 }],
  });
  const transport = (autoAdvance: boolean): TransportObject => ({
    type: 'transport',
    trackId: 'a',
    position: 0,
    playing: false,
    rate: 1,
    executeAt: 0,
    queue: q(autoAdvance),
    entryIndex: 0,
  });
  it.each<[string, boolean, unknown[] | null]>([
    ['a single song is reported ready here', false, [true, { planId: 'q', entryId: 'q:0' }]],
    ['an auto-advancing queue is left to the stage', true, null],
  ])('the ready key: %s', (_, autoAdvance, call) => {
    const { group } = mount({ status: 'connected', code: '123456', participants: [master], transport: transport(autoAdvance) });
    fireEvent.click(screen.getByRole('button', { name: 'Готов к запуску' }));
    if (call) expect(group.setReady).toHaveBeenCalledWith(...call);
    else expect(group.setReady).not.toHaveBeenCalled();
    expect(screen.queryByRole('dialog')).toBeNull();
  });

  it('opens the share dialog for the master and for a member that cannot mark itself ready', () => {
    const a = mount({ status: 'connected', master: true, code: '123456', channels: { local: false, server: true } });
    fireEvent.click(screen.getByRole('button', { name: 'Поделиться репертуаром' }));
    expect(a.group.openShare).toHaveBeenCalledWith(null, '123456');
    a.view.unmount();
    const token = 'a'.repeat(64);
    const b = mount({ status: 'connected', code: '123456', shareToken: token, participants: [master] }, { canReady: false });
    expect(b.group.openShare).toHaveBeenCalledWith(token, '123456');
  });

  it.each<[string, string]>([
    ['Участники готовят песню к общему запуску…', 'status'],
    ['Связь с группой потеряна. Восстанавливаем подключение…', 'status'],
    ['Комната не найдена. Проверьте шестизначный код.', 'alert'],
  ])('the problem "%s" is shown as %s', (problem, role) => {
    mount({ status: 'connected', master: true, code: '123456', problem });
    expect(screen.getByRole(role).textContent).toBe(problem);
  });

  it('keeps the keyboard while open: focus comes in, Tab goes round, Escape closes and gives it back', () => {
    mount({ status: 'connected', master: true, code: '123456', channels: { local: true, server: true } });
    const dialog = screen.getByRole('dialog');
    const keys = [...dialog.querySelectorAll<HTMLElement>('button, summary, input')].filter(
      (el) => !el.closest('details:not([open]) > :not(summary)'),
    );
    expect(dialog.contains(document.activeElement)).toBe(true);
    const [first, last] = [keys[0], keys[keys.length - 1]];
    last.focus();
    fireEvent.keyDown(last, { key: 'Tab' });
    expect(document.activeElement).toBe(first);
    fireEvent.keyDown(first, { key: 'Tab', shiftKey: true });
    expect(document.activeElement).toBe(last);
    const page = vi.fn();
    window.addEventListener('keydown', page);
    try {
      fireEvent.keyDown(last, { key: 'Escape' });
    } finally {
      window.removeEventListener('keydown', page);
    }
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(page).not.toHaveBeenCalled();
    expect(document.activeElement).toBe(screen.getByRole('button', { name: /Группа/ }));
  });

  it('hands the focus to the new body when the group it made connects', () => {
    const { group, view } = mount();
    screen.getByRole('button', { name: 'Присоединиться' }).focus();
    const connected: GroupPanelModel = { ...group, state: { ...base, status: 'connected', master: true, code: '123456' } };
    view.rerender(<GroupSessionControl group={connected} joinUrlBase="http://127.0.0.1:9/" />);
    expect(document.activeElement).toBe(screen.getByRole('button', { name: 'Поделиться репертуаром' }));
  });

  it('closes with Escape and leaves with its key', () => {
    const { group } = mount({ status: 'connected', master: true, code: '123456' });
    fireEvent.click(screen.getByRole('button', { name: 'Выйти из группы' }));
    expect(group.leave).toHaveBeenCalled();
    fireEvent.keyDown(window, { key: 'Escape' });
    expect(screen.queryByRole('dialog')).toBeNull();
  });
});
