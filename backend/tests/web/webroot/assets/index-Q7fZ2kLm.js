// Fixture script: stands for the web build's hashed bundle.
const greeting = "Grüße aus der Fixture";
export function mount(root) {
  root.textContent = greeting + " \u2014 " + [1, 2, 3].map((n) => n * n).join(",");
}
