export * from './text.js';
export * from './dates.js';
export * from './tasks.js';
export * from './base64.js';
export * from './clipboard.js';
