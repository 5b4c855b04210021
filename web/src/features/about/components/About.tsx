import { useEffect, useRef, useState } from 'react';
import { AppIcon } from '../../../components/ui/AppIcon';
import { Dialog } from '../../../components/ui/Dialog';
import { DialogNotice } from '../../../components/ui/DialogNotice';
import { useI18n } from '../../../i18n/useI18n';
import { APP_VERSION, PRODUCT_NAME } from '../../../lib/appInfo';
import { invokeCommand, isDesktopShell } from '../../../lib/core';

// The maker's contact and support record; the dialog shows whatever it holds.
export const ABOUT_CONTACTS = {
  authorName: 'Veltrano',
  email: 'hello@gigwarden.app',
  messengerName: 'Telegram',
  messengerHandle: '@gigwarden',
  messengerUrl: 'https://t.me/gigwarden',
  authorSiteUrl: 'https://veltrano.dev/',
  authorSiteHost: 'veltrano.dev',
  productSiteUrl: 'https://gigwarden.app/',
  cardRuService: 'СБП',
  cardRuUrl: 'https://gigwarden.app/support/ru',
  cardIntlService: 'Stripe',
  cardIntlUrl: 'https://gigwarden.app/support/card',
  walletCoin: 'USDT',
  walletNetwork: 'TRC-20',
  walletAddress: 'T000000000000000000000000000000000',
};

const COPIED_MS = 1800;

const TEXT = {
  ru: {
    title: 'О приложении',
    close: 'Закрыть',
    version: 'Версия',
    author: 'По вопросам разработки, обсуждения идей, сотрудничества или музыкальным вопросам пишите мне.',
    email: 'Почта',
    authorSite: 'Сайт автора',
    productSite: 'Сайт приложения',
    supportHeading: 'Поддержать проект',
    support:
      'Приложение бесплатное и развивается силами одного автора. Проект можно поддержать рекомендацией друзьям или финансово. Поддержка добровольна и не открывает дополнительные функции.',
    cardRu: 'Карты российских банков',
    cardIntl: 'Международные карты',
    crypto: 'Криптовалюта',
    wallet: 'Адрес кошелька',
    copy: 'Скопировать адрес',
    copied: 'Адрес скопирован',
    linkFailed: 'Не удалось открыть ссылку. Адрес можно скопировать вручную:',
  },
  en: {
    title: 'About',
    close: 'Close',
    version: 'Version',
    author: 'Feel free to contact me about development, ideas, collaboration, or anything music-related.',
    email: 'Email',
    authorSite: 'Author website',
    productSite: 'App website',
    supportHeading: 'Support the project',
    support:
      'The app is free and developed by one person. You can support it by recommending it to friends or contributing financially. Support is voluntary and does not unlock extra features.',
    cardRu: 'Russian bank cards',
    cardIntl: 'International cards',
    crypto: 'Cryptocurrency',
    wallet: 'Wallet address',
    copy: 'Copy address',
    copied: 'Address copied',
    linkFailed: 'Could not open the link. You can copy the address manually:',
  },
} as const;

async function openLink(url: string): Promise<void> {
  if (isDesktopShell) {
    await invokeCommand('open_external_url', { url });
    return;
  }
  window.open(url, '_blank', 'noopener,noreferrer');
}

async function writeClipboard(text: string): Promise<void> {
  try {
    await navigator.clipboard.writeText(text);
  } catch {
    const area = document.createElement('textarea');
    area.value = text;
    area.setAttribute('readonly', '');
    area.style.position = 'fixed';
    area.style.opacity = '0';
    document.body.appendChild(area);
    area.select();
    try {
      document.execCommand('copy');
    } finally {
      area.remove();
    }
  }
}

export default function About({ onClose }: { onClose: () => void }) {
  const { lang } = useI18n();
  const text = lang === 'ru' ? TEXT.ru : TEXT.en;
  const c = ABOUT_CONTACTS;
  const [walletOpen, setWalletOpen] = useState(false);
  const [copied, setCopied] = useState(false);
  const [failedLink, setFailedLink] = useState<string | null>(null);
  const copiedTimer = useRef<number | null>(null);
  const year = new Date().getFullYear();

  useEffect(
    () => () => {
      if (copiedTimer.current !== null) window.clearTimeout(copiedTimer.current);
    },
    [],
  );

  const open = async (url: string) => {
    setFailedLink(null);
    try {
      await openLink(url);
    } catch (error) {
      console.error('Could not open external URL', error);
      setFailedLink(url);
    }
  };

  const copy = async () => {
    try {
      await writeClipboard(c.walletAddress);
    } catch (error) {
      console.error('Could not copy the wallet address', error);
    }
    setCopied(true);
    // A second copy within the window keeps the first deadline.
    if (copiedTimer.current === null) {
      copiedTimer.current = window.setTimeout(() => {
        copiedTimer.current = null;
        setCopied(false);
      }, COPIED_MS);
    }
  };

  const contacts = [
    { icon: 'mail', caption: text.email, value: c.email, url: `mailto:${c.email}` },
    { icon: 'external', caption: c.messengerName, value: c.messengerHandle, url: c.messengerUrl },
    { icon: 'link', caption: text.authorSite, value: c.authorSiteHost, url: c.authorSiteUrl },
    { icon: 'project', caption: text.productSite, value: PRODUCT_NAME, url: c.productSiteUrl },
  ];

  return (
    <Dialog
      title={text.title}
      onClose={onClose}
      className="about-dialog"
      headClassName="about-titlebar"
      bodyClassName="about-body"
    >
      <div className="about-head">
        <h1 className="about-product">{PRODUCT_NAME.toUpperCase()}</h1>
        <div className="about-version mono">
          {text.version} {APP_VERSION}
        </div>
        <div className="about-copyright mono">
          © {year} {c.authorName}
        </div>
      </div>

      <section className="about-card about-panel">
        <h3>{c.authorName}</h3>
        <p>{text.author}</p>
        <div className="about-links">
          {contacts.map((link) => (
            <button key={link.url} type="button" className="about-link" onClick={() => void open(link.url)}>
              <AppIcon name={link.icon} />
              <span className="about-link-caption">{link.caption}</span>
              <strong className="about-link-value">{link.value}</strong>
            </button>
          ))}
        </div>
      </section>

      <section className="about-support about-panel">
        <h3>{text.supportHeading}</h3>
        <p>{text.support}</p>
        <div className="about-methods">
          <button type="button" className="about-method" onClick={() => void open(c.cardRuUrl)}>
            <AppIcon name="ruble" />
            <strong>{text.cardRu}</strong>
            <span className="about-method-caption">{c.cardRuService}</span>
            <AppIcon name="external" className="about-method-trail" size={16} />
          </button>
          <button type="button" className="about-method" onClick={() => void open(c.cardIntlUrl)}>
            <AppIcon name="dollar" />
            <strong>{text.cardIntl}</strong>
            <span className="about-method-caption">{c.cardIntlService}</span>
            <AppIcon name="external" className="about-method-trail" size={16} />
          </button>
          <button type="button" className="about-method" aria-expanded={walletOpen} onClick={() => setWalletOpen(!walletOpen)}>
            <AppIcon name="crypto" />
            <strong>{text.crypto}</strong>
            <span className="about-method-caption">
              {c.walletCoin} · {c.walletNetwork}
            </span>
            <AppIcon name={walletOpen ? 'minus' : 'plus'} className="about-method-trail" size={16} />
          </button>
        </div>
        {walletOpen ? (
          <div className="about-wallet">
            <span className="about-wallet-label">{text.wallet}</span>
            <span className="about-wallet-address mono" title={c.walletAddress}>
              {c.walletAddress}
            </span>
            <button type="button" onClick={() => void copy()}>
              <AppIcon name="copy" size={16} />
              <span>{copied ? text.copied : text.copy}</span>
            </button>
          </div>
        ) : null}
      </section>

      {failedLink ? (
        <DialogNotice tone="error" className="about-link-failure">
          <span>{text.linkFailed}</span> <span className="mono about-link-failure-url">{failedLink}</span>
        </DialogNotice>
      ) : null}
    </Dialog>
  );
}
