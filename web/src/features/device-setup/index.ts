export { DeviceSetup, type DeviceSetupProps } from './components/DeviceSetup';
