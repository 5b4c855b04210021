// The perform view's top bar: the set and its count, the sound control mode, the speed, the live
// mixer, the click and the settings popover, and the way out.

import { METRONOME_SOUNDS } from '../../../persistence';
import { MetroVolumeControl } from '../../editor-settings';
import { AppIcon } from '../../../components/ui/AppIcon';
import { onOffText, STAGE_KEYS } from '../model/readouts';
import { LiveMixer } from './LiveMixer';
import { Slider, SettingsPopover, SpeedControl, Switch } from './PerformControls';
import { MODE_WORD, store, type Perform } from './usePerform';

export function PerformTop({ v }: { v: Perform }) {
  const {
    t,
    own,
    props,
    metroOn,
    practiceOn,
    setPracticeOn,
    lampSize,
    setLampSize,
    lyricsSize,
    setLyricsSize,
    notesOn,
    setNotesOn,
  } = v;
  const { lightsShown, setLightsShown, popover, setPopover, practice, player, state, track, member, rate, locked, block } = v;
  const { toggleMetro, cycleMode, hint } = v;
  const { tracks, onClose, onPatchTrack } = props;
  return (
    <header className="pf-top">
      <div className="pf-top-set">
        <strong className="pf-set-name">{props.setlistName}</strong>
        <span className="pf-set-count">
          {state.index + 1}/{tracks.length}
        </span>
      </div>
      <div className="pf-top-tools">
        {props.groupControl?.(!state.loading)}
        <button
          type="button"
          className="pf-tool pf-mode"
          title={t(MODE_WORD[track.presetControlMode ?? 'automatic'][1])}
          disabled={locked}
          onClick={cycleMode}
        >
          <span className="pf-mode-label">{t('presetControl')}</span>
          <span className="pf-mode-word">{t(MODE_WORD[track.presetControlMode ?? 'automatic'][0])}</span>
        </button>
        <SpeedControl
          open={popover === 'speed'}
          onOpen={(open) => setPopover(open ? 'speed' : null)}
          rate={rate}
          busy={state.rateBusy}
          loading={state.loading}
          disabled={locked}
          title={t('rehearsalSpeed')}
          processing={t('processingAudio')}
          onRate={(r) => player.setRate(r)}
        />
        {(track.audioStems?.length ?? 0) > 0 ? (
          <LiveMixer
            track={track}
            block={block}
            outputs={props.outputs}
            open={popover === 'mixer'}
            disabled={locked}
            onOpen={(open) => setPopover(open ? 'mixer' : null)}
            onBacking={(volume) => onPatchTrack(track.id, { backingVolume: volume })}
            onStem={(stemId, patch) => props.onPatchStemState(track.id, stemId, patch)}
          />
        ) : null}
        <button type="button" className="pf-tool" aria-pressed={metroOn} title={hint('metro', 'metronome')} onClick={toggleMetro}>
          <AppIcon name="metronome" />
          <span>
            {t('metro')} {metroOn ? t('stOn') : t('stOff')}
          </span>
        </button>
        <SettingsPopover
          open={popover === 'settings'}
          onOpen={(open) => setPopover(open ? 'settings' : null)}
          title={t('settings')}
        >
          <Switch
            label={own.practice}
            on={practiceOn}
            onChange={(on) => {
              setPracticeOn(on);
              store(STAGE_KEYS.practice, onOffText(on));
              if (!on) practice.setEnabled(false);
            }}
          />
          <Switch
            label={state.autoAdvance ? t('autoAdv') : t('manualAdv')}
            on={state.autoAdvance}
            disabled={practice.activeRange !== null || member}
            onChange={() => player.toggleAutoAdvance()}
          />
          <Switch
            label={t('loopTrack')}
            on={!!track.loop}
            disabled={locked || member}
            onChange={() => props.onToggleLoop(track.id)}
          />
          {props.onMetroSoundChange ? (
            <label className="pf-select">
              <span>{t('metroSound')}</span>
              <select value={props.metroSoundId ?? 0} onChange={(e) => props.onMetroSoundChange?.(Number(e.target.value))}>
                {METRONOME_SOUNDS.map((sound) => (
                  <option key={sound.id} value={sound.id}>
                    {t(sound.key)}
                  </option>
                ))}
              </select>
            </label>
          ) : null}
          {props.onMetroVolumeChange ? (
            <MetroVolumeControl className="pf-metro-volume" value={props.metroVolume ?? 1} onChange={props.onMetroVolumeChange} />
          ) : null}
          <Switch label={t('vizMetro')} on={lightsShown} onChange={setLightsShown} />
          {lightsShown ? (
            <Slider
              label={t('metroLampSize')}
              value={lampSize}
              min={14}
              max={70}
              onChange={(v) => {
                setLampSize(v);
                store(STAGE_KEYS.lampSize, String(v));
              }}
            />
          ) : null}
          <Slider
            label={own.lyricsSize}
            value={lyricsSize}
            min={18}
            max={42}
            onChange={(v) => {
              setLyricsSize(v);
              store(STAGE_KEYS.lyricsSize, String(v));
            }}
          />
          <Switch
            label={t('showTrackNotes')}
            on={notesOn}
            onChange={(on) => {
              setNotesOn(on);
              store(STAGE_KEYS.trackNotes, onOffText(on));
            }}
          />
        </SettingsPopover>
      </div>
      <button type="button" className="pf-exit" onClick={onClose}>
        <AppIcon name="close" />
        <span>{t('exit')}</span>
      </button>
    </header>
  );
}
