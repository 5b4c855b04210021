// The repertoire share dialog: the master chooses set lists and publishes them with their audio; a
// member sees what a token holds and downloads it. Texts from the web service are shown as text only.

import QRCode from 'qrcode';
import { useEffect, useState } from 'react';
import { Dialog } from '../../../components/ui/Dialog';
import { HelpHint } from '../../../components/ui/HelpHint';
import { formatFileSize, pluralRu } from '../../../components/ui/text';
import { useI18n } from '../../../i18n/useI18n';
import { webServicePage } from '../../../lib/core';
import type { RepertoireShare } from '../../cloud';
import type { RepertoireSharing } from '../model/sharing';
import '../share.css';

/** The web application's public address that share links open. */
export function shareLink(token: string, groupCode: string | null): string {
  const url = new URL(webServicePage());
  url.searchParams.set('share', token);
  if (groupCode) url.searchParams.set('group', groupCode);
  return url.toString();
}

export interface ShareDialogProps {
  sharing: RepertoireSharing;
  /** Null for the master (publishing); the token to receive for a member. */
  token: string | null;
  groupCode: string | null;
  onClose: () => void;
  /** The member received the token's repertoire. */
  onReceived?: (token: string) => void;
  /** The page's clipboard; tests hand in their own. */
  writeClipboard?: (text: string) => Promise<void>;
}

const TEXT = {
  publishTitle: 'Поделиться репертуаром',
  receiveTitle: 'Получить репертуар',
  publish: 'Поделиться сет-листами и аудио',
  publishing: 'Готовим репертуар…',
  linkReady: 'Ссылка на репертуар готова',
  copy: 'Скопировать ссылку',
  copied: 'Ссылка скопирована',
  copyFailed: 'Не удалось скопировать ссылку. Используйте QR-код.',
  done: 'Готово',
  download: 'Скачать сет-листы и аудио',
  downloading: 'Скачиваем…',
  received: 'Репертуар получен',
  toSongs: 'К песням',
  loading: 'Загружаем…',
  loadFailed: 'Не удалось открыть репертуар.',
  failed: 'Не удалось передать репертуар.',
  helpTitle: 'Передача репертуара',
  help: 'Для передачи сет-листов войдите в облако и убедитесь, что у вас подключено хранилище. Сет-листы передаются вместе с треками и аудиодорожками. Ссылка на передачу сет-листа действует сутки.',
  audio: 'Аудио: ',
} as const;

const SONGS = ['песня', 'песни', 'песен'] as const;
const FILES = ['файл', 'файла', 'файлов'] as const;

const messageOf = (error: unknown, fallback: string) =>
  (error instanceof Error ? error.message : typeof error === 'string' ? error : '') || fallback;

function QrImage({ link }: { link: string }) {
  const [source, setSource] = useState('');
  useEffect(() => {
    let current = true;
    QRCode.toDataURL(link, { width: 164, margin: 1, color: { dark: '#121416', light: '#eee9df' } })
      .then((url) => current && setSource(url))
      .catch((error: unknown) => console.error('share link QR code', error));
    return () => {
      current = false;
    };
  }, [link]);
  return source ? (
    <img className="share-qr" src={source} width={164} height={164} alt={TEXT.receiveTitle} title={TEXT.receiveTitle} />
  ) : null;
}

const copyToClipboard = (text: string) => navigator.clipboard.writeText(text);

export function ShareDialog({
  sharing,
  token,
  groupCode,
  onClose,
  onReceived,
  writeClipboard = copyToClipboard,
}: ShareDialogProps) {
  const { t } = useI18n();
  const project = sharing.project;
  const [chosen, setChosen] = useState<Set<string>>(() => new Set(project.setlists.map((s) => s.id)));
  const [published, setPublished] = useState<string | null>(null);
  const [share, setShare] = useState<RepertoireShare | null>(null);
  const [received, setReceived] = useState(false);
  const [busy, setBusy] = useState(token !== null);
  const [progress, setProgress] = useState('');
  const [error, setError] = useState('');
  const [copied, setCopied] = useState<'yes' | 'failed' | null>(null);

  useEffect(() => {
    if (token === null) return;
    let current = true;
    sharing.load(token).then(
      (loaded) => {
        if (!current) return;
        setShare(loaded);
        setBusy(false);
      },
      (failure: unknown) => {
        if (!current) return;
        setError(messageOf(failure, TEXT.loadFailed));
        setBusy(false);
      },
    );
    return () => {
      current = false;
    };
  }, [sharing, token]);

  const run = async (work: () => Promise<void>) => {
    setBusy(true);
    setError('');
    setProgress('');
    try {
      await work();
      setProgress('');
    } catch (failure) {
      setError(messageOf(failure, TEXT.failed));
    } finally {
      setBusy(false);
    }
  };

  const close = () => {
    if (!busy) onClose();
  };

  const title = token === null ? (published ? TEXT.linkReady : TEXT.publishTitle) : received ? TEXT.received : TEXT.receiveTitle;
  let body;
  let actions;
  if (token === null && published) {
    const link = shareLink(published, groupCode);
    body = (
      <div className="share-link">
        <QrImage link={link} />
        <p className="share-link-text">{link}</p>
        {copied ? <p role="status">{copied === 'yes' ? TEXT.copied : TEXT.copyFailed}</p> : null}
      </div>
    );
    actions = (
      <>
        <button
          type="button"
          onClick={() =>
            void writeClipboard(link).then(
              () => setCopied('yes'),
              () => setCopied('failed'),
            )
          }
        >
          {copied === 'yes' ? TEXT.copied : TEXT.copy}
        </button>
        <button type="button" className="primary" onClick={onClose}>
          {TEXT.done}
        </button>
      </>
    );
  } else if (token === null) {
    body = (
      <ul className="share-setlists">
        {project.setlists.map((setlist) => (
          <li key={setlist.id}>
            <label>
              <input
                type="checkbox"
                checked={chosen.has(setlist.id)}
                disabled={busy}
                onChange={(event) => {
                  const next = new Set(chosen);
                  if (event.target.checked) next.add(setlist.id);
                  else next.delete(setlist.id);
                  setChosen(next);
                }}
              />
              <span className="share-name">{setlist.name}</span>
              <span className="share-count">{pluralRu(setlist.trackIds.length, SONGS)}</span>
            </label>
          </li>
        ))}
      </ul>
    );
    actions = (
      <button
        type="button"
        className="primary"
        disabled={busy || chosen.size === 0}
        onClick={() =>
          void run(async () => {
            const ids = project.setlists.filter((s) => chosen.has(s.id)).map((s) => s.id);
            setPublished(await sharing.publish(ids, setProgress));
          })
        }
      >
        {busy ? TEXT.publishing : TEXT.publish}
      </button>
    );
  } else if (received) {
    body = null;
    actions = (
      <button type="button" className="primary" onClick={onClose}>
        {TEXT.toSongs}
      </button>
    );
  } else {
    const total = share?.audio.reduce((sum, a) => sum + a.sizeBytes, 0) ?? 0;
    body = share ? (
      <>
        <ul className="share-setlists">
          {share.project.setlists.map((setlist) => (
            <li key={setlist.id}>
              <span className="share-name">{setlist.name}</span>
              <span className="share-count">{pluralRu(setlist.trackIds.length, SONGS)}</span>
            </li>
          ))}
        </ul>
        <p className="share-audio">{`${TEXT.audio}${pluralRu(share.audio.length, FILES)} · ${formatFileSize(total)}`}</p>
        {sharing.canReceive ? null : <p className="share-note">{t('shareNeedsWindow')}</p>}
      </>
    ) : null;
    actions =
      share && sharing.canReceive ? (
        <button
          type="button"
          className="primary"
          disabled={busy}
          onClick={() =>
            void run(async () => {
              await sharing.receive(token, share, setProgress);
              setReceived(true);
              onReceived?.(token);
            })
          }
        >
          {busy ? TEXT.downloading : TEXT.download}
        </button>
      ) : null;
  }

  return (
    <Dialog
      title={title}
      onClose={close}
      className="share-dialog"
      closeOnScrim={!busy}
      headActions={<HelpHint title={TEXT.helpTitle} content={TEXT.help} />}
      footer={<div className="share-actions">{actions}</div>}
    >
      {body}
      {busy ? (
        <p className="share-status" role="status">
          {progress || TEXT.loading}
        </p>
      ) : null}
      {error ? (
        <p className="share-error" role="alert">
          {error}
        </p>
      ) : null}
    </Dialog>
  );
}
