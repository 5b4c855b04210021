// The group button and its dialog: name this device, create a group or join one by code, choose the
// connection method, see the code, addresses, QR code and members, mark this device ready, adjust the
// latency, open the repertoire share and leave. Peer names and texts are shown as text only.

import QRCode from 'qrcode';
import { useEffect, useId, useLayoutEffect, useRef, useState, type KeyboardEvent, type ReactNode } from 'react';
import { AppIcon } from '../../../components/ui/AppIcon';
import { HelpHint } from '../../../components/ui/HelpHint';
import { tabbables } from '../../../components/ui/focus';
import { readyForOfTransport, type Participant, type QueueReadyFor } from '../model/queue';
import type { GroupMethod, GroupState } from '../model/session';
import './group.css';

export const DEVICE_NAME_KEY = 'gigwarden:group-device-name';
const RECEIVED_SHARE_KEY = 'gigwarden:received-share';

/** What the panel reads and calls of the group. */
export interface GroupPanelModel {
  state: GroupState;
  create(name: string, method: GroupMethod): Promise<void>;
  join(code: string, name: string, address: string | null, method: GroupMethod): Promise<boolean>;
  leave(): void;
  setReady(ready: boolean, entry?: QueueReadyFor | null): void;
  /** Opens the repertoire share dialog with a token to receive, or none to publish, and the room code. */
  openShare?: (token: string | null, groupCode: string | null) => void;
}

export interface GroupSessionControlProps {
  group: GroupPanelModel;
  lang?: 'ru' | 'en';
  className?: string;
  canReady?: boolean;
  outputLatencySettings?: { read(): number; save(value: number): number };
  joinUrlBase: string;
}

type Lang = 'ru' | 'en';
const tr = (lang: Lang, ru: string, en: string) => (lang === 'en' ? en : ru);

export function defaultDeviceName(lang: Lang, userAgent: string | undefined = navigator.userAgent): string {
  if (!userAgent) return tr(lang, 'Устройство', 'Device');
  if (/ipad|tablet/i.test(userAgent)) return tr(lang, 'Планшет', 'Tablet');
  if (/iphone|android|mobile/i.test(userAgent)) return tr(lang, 'Телефон', 'Phone');
  return tr(lang, 'Компьютер', 'Computer');
}

export function formatRoomCode(code: string | null | undefined): string {
  if (!code) return '';
  return `${code.slice(0, 3)} ${code.slice(3)}`;
}

/** Digits only, at most six, shown as three, a space and the rest. */
export function formatCodeField(typed: string): string {
  const digits = typed.replace(/\D/g, '').slice(0, 6);
  return digits.length > 3 ? `${digits.slice(0, 3)} ${digits.slice(3)}` : digits;
}

export function groupJoinLink(base: string, code: string): string {
  const url = new URL(base);
  url.searchParams.set('group', code);
  return url.toString();
}

const PENDING_PREFIXES = ['Участники готовят песню', 'Готовим общий запуск', 'Восстанавливается связь'];
export const isPendingProblem = (text: string) =>
  PENDING_PREFIXES.some((p) => text.startsWith(p)) || text.includes('Восстанавливаем подключение');

function readStored(key: string): string | null {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
}

function pageShareToken(): string | null {
  return new URLSearchParams(window.location.search).get('share');
}

function memberLine(p: Participant, lang: Lang): string {
  const state = p.master
    ? tr(lang, 'ведущее', 'main')
    : p.connected === false
      ? tr(lang, 'связь потеряна', 'connection lost')
      : p.ready
        ? tr(lang, 'готов', 'ready')
        : tr(lang, 'не готов', 'not ready');
  const channel =
    p.connection === 'local'
      ? tr(lang, 'локально', 'local')
      : p.connection === 'both'
        ? tr(lang, 'локально + интернет', 'local + internet')
        : tr(lang, 'интернет', 'internet');
  return `${state} — ${channel}`;
}

function JoinQr({ link, lang }: { link: string; lang: Lang }) {
  const [src, setSrc] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    QRCode.toDataURL(link, { width: 116, margin: 1, color: { dark: '#121416', light: '#eee9df' } })
      .then((url) => live && setSrc(url))
      .catch(() => live && setSrc(null));
    return () => {
      live = false;
    };
  }, [link]);
  const title = tr(lang, 'Присоединиться к группе', 'Join room');
  return src ? <img className="group-qr" src={src} width={116} height={116} alt={title} title={title} /> : null;
}

function Collapsed({ summary, children }: { summary: string; children: ReactNode }) {
  return (
    <details className="group-more">
      <summary>{summary}</summary>
      {children}
    </details>
  );
}

export function GroupSessionControl({
  group,
  lang = 'ru',
  className,
  canReady = true,
  outputLatencySettings,
  joinUrlBase,
}: GroupSessionControlProps) {
  const { state } = group;
  const [open, setOpen] = useState(false);
  const [latency, setLatency] = useState(() => outputLatencySettings?.read() ?? 0);
  const [receivedToken, setReceivedToken] = useState(() => readStored(RECEIVED_SHARE_KEY));
  const [name, setName] = useState(() => readStored(DEVICE_NAME_KEY) ?? defaultDeviceName(lang));
  const [code, setCode] = useState('');
  const [address, setAddress] = useState('');
  const [method, setMethod] = useState<GroupMethod>('auto');
  const [editingName, setEditingName] = useState(false);
  const [joining, setJoining] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [internetBusy, setInternetBusy] = useState(false);
  const [copied, setCopied] = useState<'yes' | 'failed' | null>(null);
  const nameField = useRef<HTMLInputElement>(null);
  const dialogId = useId();

  const connected = state.status === 'connected';
  const connecting = state.status === 'connecting';
  const member = connected && !state.master;
  const token = member ? (state.shareToken ?? pageShareToken()) : null;
  const newToken = member && token !== null && token !== receivedToken;

  // A member's new room share opens the share dialog at once where this device cannot mark itself ready.
  const lastOpened = useRef<string | null>(null);
  useEffect(() => {
    if (!member || canReady || !state.shareToken || state.shareToken === receivedToken) return;
    if (lastOpened.current === state.shareToken || !group.openShare) return;
    lastOpened.current = state.shareToken;
    setOpen(false);
    group.openShare(state.shareToken, state.code);
  }, [member, canReady, state.shareToken, state.code, receivedToken, group]);

  // The share dialog stores a received token; read it again whenever this panel opens.
  useEffect(() => {
    if (open) setReceivedToken(readStored(RECEIVED_SHARE_KEY));
  }, [open]);

  // While open the panel keeps the keyboard, as the dialogs do: focus comes in, Tab goes round its own
  // controls, and closing gives the focus back.
  const dialogRef = useRef<HTMLDivElement>(null);
  const bodyRef = useRef<HTMLDivElement>(null);
  const triggerRef = useRef<HTMLButtonElement>(null);
  useLayoutEffect(() => {
    if (!open) return;
    const dialog = dialogRef.current;
    const trigger = triggerRef.current;
    ((bodyRef.current && tabbables(bodyRef.current)[0]) ?? dialog)?.focus();
    return () => {
      const active = document.activeElement;
      if (!active || active === document.body || dialog?.contains(active)) trigger?.focus();
    };
  }, [open]);
  // A body that changed under the focused key (a group made, a connection ended) hands the focus on to the
  // first key of the new one rather than dropping it on the page.
  const bodyKind = connected ? 'connected' : connecting ? 'connecting' : 'setup';
  useEffect(() => {
    const active = document.activeElement;
    if (!open || (active && active !== document.body)) return;
    ((bodyRef.current && tabbables(bodyRef.current)[0]) ?? dialogRef.current)?.focus();
  }, [open, bodyKind]);
  useEffect(() => {
    if (!open) return;
    // A key the panel did not take (the focus was nowhere, its control gone) still closes or enters it.
    const onStrayKey = (event: globalThis.KeyboardEvent) => {
      if (event.key === 'Escape') setOpen(false);
      else if (event.key === 'Tab' && event.target === document.body && dialogRef.current) {
        event.preventDefault();
        tabbables(dialogRef.current)[0]?.focus();
      }
    };
    window.addEventListener('keydown', onStrayKey);
    return () => window.removeEventListener('keydown', onStrayKey);
  }, [open]);
  const onDialogKey = (event: KeyboardEvent<HTMLDivElement>) => {
    if (event.key === 'Escape') {
      // Nothing behind the panel (the stage, the editor) takes it too.
      event.preventDefault();
      event.stopPropagation();
      setOpen(false);
      return;
    }
    if (event.key !== 'Tab' || !dialogRef.current) return;
    const order = tabbables(dialogRef.current);
    if (order.length === 0) return;
    event.preventDefault();
    const at = order.indexOf(document.activeElement as HTMLElement);
    const next = event.shiftKey ? (at <= 0 ? order.length - 1 : at - 1) : at < 0 || at === order.length - 1 ? 0 : at + 1;
    order[next].focus();
  };

  const checkedName = (): string | null => {
    const trimmed = name.trim().slice(0, 32);
    if (trimmed === '') {
      setError(tr(lang, 'Введите название устройства.', 'Enter a device name.'));
      setEditingName(true);
      requestAnimationFrame(() => nameField.current?.focus());
      return null;
    }
    setError(null);
    setName(trimmed);
    try {
      localStorage.setItem(DEVICE_NAME_KEY, trimmed);
    } catch {
      // the name then lasts for this opening only
    }
    return trimmed;
  };

  const run = async (action: () => Promise<unknown>) => {
    setError(null);
    try {
      await action();
    } catch {
      setError(tr(lang, 'Не удалось подключиться к группе. Повторите попытку.', 'Could not connect to the group. Try again.'));
    }
  };

  const onCreate = () => {
    const n = checkedName();
    if (n !== null) void run(() => group.create(n, method));
  };
  const onJoin = () => {
    const n = checkedName();
    if (n !== null) void run(() => group.join(code.replace(/\D/g, ''), n, method === 'wifi' ? address : null, method));
  };
  const onAddInternet = () => {
    const n = checkedName();
    if (n === null) return;
    setInternetBusy(true);
    void run(() => group.create(n, 'internet')).finally(() => setInternetBusy(false));
  };
  const openShare = () => {
    setOpen(false);
    group.openShare?.(state.master ? null : token, state.code);
  };
  const onReady = () => {
    if (canReady && !state.ready) {
      const r = readyForOfTransport(state.transport);
      // A prepared queue is reported by the stage once it has prepared it.
      if (r?.queuePrepared !== true) group.setReady(true, r);
    }
    setOpen(false);
  };
  const copyLink = (link: string) => {
    navigator.clipboard
      .writeText(link)
      .then(() => setCopied('yes'))
      .catch(() => setCopied('failed'));
  };

  const masterName = state.participants.find((p) => p.master)?.name;
  const link = state.master && state.code && state.channels.server ? groupJoinLink(joinUrlBase, state.code) : null;
  const problem = error ?? state.problem;
  const pending = error === null && problem !== null && isPendingProblem(problem);
  const codeDigits = code.replace(/\D/g, '');

  const connectedBody = (
    <div className="group-body">
      <p className="group-confirm">
        {state.master ? tr(lang, 'Группа создана', 'Group created') : tr(lang, 'Подключено', 'Connected')}
      </p>
      {member ? (
        <p className="group-master-name">
          {masterName !== undefined
            ? tr(lang, 'Ведущее устройство: ', 'Main device: ') + masterName
            : tr(lang, 'Ожидаем ведущее устройство', 'Waiting for the main device')}
        </p>
      ) : null}
      {group.openShare && (state.master || token !== null) ? (
        <button type="button" className={`group-key${newToken ? ' is-highlighted' : ''}`} onClick={openShare}>
          {state.master
            ? tr(lang, 'Поделиться репертуаром', 'Share repertoire')
            : tr(lang, 'Получить репертуар', 'Receive repertoire')}
        </button>
      ) : null}
      {member && !newToken ? (
        <button type="button" className="group-key group-key-main" onClick={onReady}>
          {canReady
            ? state.ready
              ? tr(lang, 'К песне', 'Return to song')
              : tr(lang, 'Готов к запуску', 'Ready for playback')
            : tr(lang, 'Выбрать песню', 'Choose a song')}
        </button>
      ) : null}
      {state.master ? (
        <div className="group-code">
          <span className="group-label">{tr(lang, 'Код группы', 'Room code')}</span>
          <strong className="group-code-value">{formatRoomCode(state.code)}</strong>
        </div>
      ) : (
        <Collapsed summary={tr(lang, 'Код группы', 'Room code')}>
          <strong className="group-code-value">{formatRoomCode(state.code)}</strong>
        </Collapsed>
      )}
      {state.master && state.localAddresses.length > 0 ? (
        <Collapsed summary={tr(lang, 'Адреса локальной сети', 'Local network addresses')}>
          <ul className="group-addresses">
            {state.localAddresses.map((a) => (
              <li key={a}>{a}</li>
            ))}
          </ul>
        </Collapsed>
      ) : null}
      {link ? (
        <div className="group-phone">
          <JoinQr link={link} lang={lang} />
          <span className="group-label">{tr(lang, 'Подключить телефон', 'Connect a phone')}</span>
          <button type="button" className="group-key" onClick={() => copyLink(link)}>
            {copied === 'yes' ? tr(lang, 'Ссылка скопирована', 'Link copied') : tr(lang, 'Скопировать ссылку', 'Copy link')}
          </button>
          {copied === 'failed' ? (
            <p className="group-problem" role="alert">
              {tr(
                lang,
                'Не удалось скопировать ссылку. Используйте QR-код или код группы.',
                'Could not copy the link. Use the QR code or room code.',
              )}
            </p>
          ) : null}
        </div>
      ) : null}
      {state.master ? <p className="group-role">{tr(lang, 'Ведущее устройство', 'Main device')}</p> : null}
      <div className="group-channels">
        <span className="group-label">{tr(lang, 'Каналы подключения', 'Connection channels')}</span>
        {state.channels.local ? <span className="group-chip">{tr(lang, 'Локальная сеть', 'Local network')}</span> : null}
        {state.channels.server ? <span className="group-chip">{tr(lang, 'Интернет', 'Internet')}</span> : null}
      </div>
      <ul className="group-members" aria-label={tr(lang, 'Участники', 'Members')}>
        {state.participants.map((p) => (
          <li key={p.id} className={`group-member${p.connected === false ? ' is-lost' : ''}`}>
            <span className="group-member-name">{p.name}</span>
            <span className="group-member-state">{memberLine(p, lang)}</span>
          </li>
        ))}
      </ul>
      {state.master && !state.channels.local ? (
        <button
          type="button"
          className="group-key"
          onClick={() => void run(() => group.create(name.trim().slice(0, 32), 'wifi'))}
        >
          {tr(lang, 'Добавить локальную сеть', 'Add local network')}
        </button>
      ) : null}
      {state.master && !state.channels.server ? (
        <button type="button" className="group-key" disabled={internetBusy} onClick={onAddInternet}>
          {internetBusy
            ? tr(lang, 'Подключаю интернет…', 'Connecting to internet…')
            : tr(lang, 'Подключить через интернет', 'Connect through internet')}
        </button>
      ) : null}
      <button type="button" className="group-key group-key-leave" onClick={() => group.leave()}>
        {tr(lang, 'Выйти из группы', 'Leave room')}
      </button>
    </div>
  );

  const methods: [GroupMethod, string][] = [
    ['auto', tr(lang, 'Авто', 'Auto')],
    ['wifi', tr(lang, 'Локальная сеть', 'Local network')],
    ['internet', tr(lang, 'Интернет', 'Internet')],
  ];
  const setupBody = (
    <div className="group-body">
      {editingName ? (
        <label className="group-field">
          <span className="group-label">{tr(lang, 'Название устройства', 'Device name')}</span>
          <input
            ref={nameField}
            value={name}
            maxLength={32}
            placeholder={tr(lang, 'Например, бас', 'For example, Bass')}
            aria-invalid={error !== null ? true : undefined}
            onChange={(e) => {
              setName(e.target.value);
              setError(null);
            }}
          />
        </label>
      ) : (
        <div className="group-name">
          <span className="group-name-value">{name}</span>
          <button type="button" className="group-link-key" onClick={() => setEditingName(true)}>
            {tr(lang, 'Изменить имя', 'Edit name')}
          </button>
        </div>
      )}
      <Collapsed summary={tr(lang, 'Способ подключения', 'Connection method')}>
        <div className="group-methods" role="group" aria-label={tr(lang, 'Способ подключения', 'Connection method')}>
          {methods.map(([m, label]) => (
            <button key={m} type="button" className="group-toggle" aria-pressed={method === m} onClick={() => setMethod(m)}>
              {label}
            </button>
          ))}
        </div>
      </Collapsed>
      <button type="button" className="group-key group-key-main" disabled={connecting} onClick={onCreate}>
        {connecting ? tr(lang, 'Подключаю…', 'Connecting…') : tr(lang, 'Создать группу', 'Create room')}
      </button>
      {joining ? (
        <div className="group-join">
          <label className="group-field">
            <span className="group-label">{tr(lang, 'Код группы', 'Room code')}</span>
            <input
              value={code}
              inputMode="numeric"
              maxLength={7}
              placeholder="000 000"
              onChange={(e) => setCode(formatCodeField(e.target.value))}
            />
          </label>
          {method === 'wifi' ? (
            <Collapsed summary={tr(lang, 'Подключить по адресу', 'Connect by address')}>
              <label className="group-field">
                <span className="group-label">
                  {tr(lang, 'Адрес ведущего устройства', 'Main device address on local network (optional)')}
                </span>
                <input value={address} placeholder="192.168.1.10:12345" onChange={(e) => setAddress(e.target.value)} />
              </label>
            </Collapsed>
          ) : null}
          <button
            type="button"
            className="group-key group-key-main"
            disabled={codeDigits.length !== 6 || connecting}
            onClick={onJoin}
          >
            {connecting ? tr(lang, 'Подключаюсь…', 'Connecting…') : tr(lang, 'Подключиться', 'Connect')}
          </button>
        </div>
      ) : (
        <button type="button" className="group-key" onClick={() => setJoining(true)}>
          {tr(lang, 'Присоединиться', 'Join group')}
        </button>
      )}
    </div>
  );

  return (
    <div className={`group-control${className ? ` ${className}` : ''}`}>
      <button
        ref={triggerRef}
        type="button"
        className="group-trigger app-topbar-key"
        aria-expanded={open}
        aria-controls={open ? dialogId : undefined}
        onClick={() => setOpen(!open)}
      >
        <AppIcon name="group" />
        <span className="app-topbar-key-label">{tr(lang, 'Группа', 'Group')}</span>
        {connected ? <span className="group-dot" role="img" aria-label={tr(lang, 'Подключено', 'Connected')} /> : null}
      </button>
      {open ? (
        <>
          <button
            type="button"
            className="group-backdrop"
            aria-label={tr(lang, 'Закрыть', 'Close')}
            tabIndex={-1}
            onClick={() => setOpen(false)}
          />
          <div
            id={dialogId}
            ref={dialogRef}
            className="group-dialog"
            role="dialog"
            aria-modal="true"
            aria-label={tr(lang, 'Групповое управление', 'Group control')}
            tabIndex={-1}
            onKeyDown={onDialogKey}
          >
            <div className="group-head">
              <h2 className="group-title">{tr(lang, 'Группа', 'Group')}</h2>
              <HelpHint
                title={tr(lang, 'О группе', 'About groups')}
                content={
                  <>
                    <p>
                      {tr(
                        lang,
                        'Создайте группу на ведущем устройстве.',
                        'Create a group on the main device. The main device controls playback for the entire group.',
                      )}
                    </p>
                    <p>{tr(lang, 'На остальных устройствах введите код группы.', 'Connect the other devices using the code.')}</p>
                  </>
                }
              />
              <button
                type="button"
                className="group-close"
                aria-label={tr(lang, 'Закрыть', 'Close')}
                onClick={() => setOpen(false)}
              >
                <AppIcon name="close" />
              </button>
            </div>
            {/* The head with its close key stays in view while the rest scrolls. */}
            <div ref={bodyRef} className="group-scroll">
              {connected ? connectedBody : setupBody}
              {connecting ? (
                <div className="group-connecting">
                  {state.code ? (
                    <p>
                      {tr(lang, 'Группа', 'Group')} {formatRoomCode(state.code)} ·{' '}
                      {state.master ? tr(lang, 'Ведущий', 'Main device') : tr(lang, 'Участник', 'Participant')}
                    </p>
                  ) : null}
                  <button type="button" className="group-key" onClick={() => group.leave()}>
                    {tr(lang, 'Отменить подключение', 'Cancel connection')}
                  </button>
                </div>
              ) : null}
              <Collapsed summary={tr(lang, 'Синхронизация звука', 'Audio synchronization')}>
                <label className="group-field">
                  <span className="group-label">
                    {tr(lang, 'Коррекция задержки, мс', 'Latency adjustment on this device, ms')}
                  </span>
                  <input
                    type="number"
                    min={-500}
                    max={2000}
                    step={1}
                    value={latency}
                    onChange={(e) =>
                      setLatency(
                        outputLatencySettings ? outputLatencySettings.save(Number(e.target.value)) : Number(e.target.value),
                      )
                    }
                  />
                </label>
              </Collapsed>
              {problem ? (
                <p className={`group-problem${pending ? ' is-pending' : ''}`} role={pending ? 'status' : 'alert'}>
                  {problem}
                </p>
              ) : null}
            </div>
          </div>
        </>
      ) : null}
    </div>
  );
}
