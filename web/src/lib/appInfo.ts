export const PRODUCT_NAME = 'Gigwarden';
export const APP_VERSION = '0.1.31';
